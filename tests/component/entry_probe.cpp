// A GTK program with one text field, for the desktop tests of the keyboard: it prints "focus"
// when the field has the keyboard focus, "changed:<text>" whenever its text changes, and
// "key:v:<modifiers>" for every press of V. `--class NAME` sets its WM_CLASS (both parts).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("focus\n");
  std::fflush(stdout);
  return FALSE;
}

void on_changed(GtkEditable* editable, gpointer) {
  std::printf("changed:%s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
  std::fflush(stdout);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (gdk_keyval_to_lower(event->keyval) != GDK_KEY_v) return FALSE;
  std::string mods;
  if (event->state & GDK_CONTROL_MASK) mods += "ctrl+";
  if (event->state & GDK_SHIFT_MASK) mods += "shift+";
  if (event->state & GDK_MOD1_MASK) mods += "alt+";
  std::printf("key:v:%s\n", mods.c_str());
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* window_class = "entry_probe";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--class") == 0) window_class = argv[i + 1];
  }
  g_set_prgname(window_class);
  gtk_init(&argc, &argv);
  gdk_set_program_class(window_class);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(entry, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
