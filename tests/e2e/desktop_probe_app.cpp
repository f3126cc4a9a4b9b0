// Another application on the test desktop: a window with a text entry and a selectable label,
// on the accessibility bus, that may also own the clipboard. It prints "ready" once its window
// is shown and its clipboard set, and ends when its standard input closes. With --paste-delay it
// handles Ctrl+V in its entry only after pausing that long (a busy application): it asks for the
// CLIPBOARD's text with the key's time, as GTK's own paste does, inserts it at the caret, and
// appends "pasted:TEXT" (or "pasted:(none)" when it got none) as a line to the --paste-log file,
// after a line "hint:VALUE" with the clipboard's x-kde-passwordManagerHint, asked for first.
//   desktop_probe_app --name NAME [--focus entry|label] [--text T] [--select START,END]
//                     [--offer TARGET=FILE]... [--paste-delay MS] [--paste-log FILE]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Offered {
  std::string target;
  std::string bytes;
};
std::vector<Offered> OFFERED;
int paste_delay_ms = 0;
std::string paste_log;

void log_line(const std::string& line) {
  if (!paste_log.empty()) std::ofstream(paste_log, std::ios::app) << line << "\n";
}

// Ctrl+V in the entry, handled after the delay.
gboolean late_paste(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK) || gdk_keyval_to_lower(event->keyval) != GDK_KEY_v) {
    return FALSE;
  }
  g_usleep(static_cast<gulong>(paste_delay_ms) * 1000);
  // Still inside the key's event: the requests carry the key's time.
  GtkClipboard* clipboard = gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_contents(
      clipboard, gdk_atom_intern("x-kde-passwordManagerHint", FALSE),
      [](GtkClipboard*, GtkSelectionData* data, gpointer) {
        gint length = gtk_selection_data_get_length(data);
        const guchar* bytes = gtk_selection_data_get_data(data);
        log_line("hint:" + (length >= 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                                               static_cast<std::size_t>(length))
                                                 : std::string("(none)")));
      },
      nullptr);
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* got, gpointer data) {
        auto* editable = GTK_EDITABLE(data);
        if (got) {
          gint at = gtk_editable_get_position(editable);
          gtk_editable_insert_text(editable, got, -1, &at);
          gtk_editable_set_position(editable, at);
        }
        log_line(std::string("pasted:") + (got ? got : "(none)"));
      },
      widget);
  return TRUE;
}

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  const Offered& o = OFFERED.at(info);
  gtk_selection_data_set(data, gdk_atom_intern(o.target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(o.bytes.data()),
                         static_cast<gint>(o.bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "quelvo-probe", focus = "entry", text = "hello world";
  int select_start = -1, select_end = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--name") {
      name = value;
    } else if (key == "--focus") {
      focus = value;
    } else if (key == "--text") {
      text = value;
    } else if (key == "--select") {
      std::sscanf(value.c_str(), "%d,%d", &select_start, &select_end);
    } else if (key == "--paste-log") {
      paste_log = value;
    } else if (key == "--paste-delay") {
      paste_delay_ms = std::stoi(value);
    } else if (key == "--offer") {
      auto eq = value.find('=');
      std::ifstream in(value.substr(eq + 1), std::ios::binary);
      OFFERED.push_back({value.substr(0, eq), std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
  g_set_prgname(name.c_str());
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 120);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  GtkWidget* label = gtk_label_new("read only words");
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(box), entry);
  gtk_container_add(GTK_CONTAINER(box), label);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (paste_delay_ms > 0) {
    g_signal_connect(entry, "key-press-event", G_CALLBACK(late_paste), nullptr);
  }
  gtk_widget_show_all(window);
  if (focus == "label") {
    gtk_widget_grab_focus(label);
    gtk_label_select_region(GTK_LABEL(label), 0, 0);
  } else {
    gtk_widget_grab_focus(entry);
    if (select_start >= 0) {
      gtk_editable_select_region(GTK_EDITABLE(entry), select_start, select_end);
    } else {
      gtk_editable_set_position(GTK_EDITABLE(entry), -1);
    }
  }

  if (!OFFERED.empty()) {
    std::vector<GtkTargetEntry> targets;
    for (guint i = 0; i < OFFERED.size(); ++i) {
      targets.push_back({const_cast<gchar*>(OFFERED[i].target.c_str()), 0, i});
    }
    gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets.data(),
                                static_cast<guint>(targets.size()), serve, nullptr, nullptr);
  }

  // The test closes the pipe to end this program.
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
        gchar buffer[64];
        gsize got = 0;
        GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr);
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
