// The dialog add-on on GTK: a message dialog that closes itself when answered.
#include <gtk/gtk.h>

#include <string>

#include "platform/linux/linux_addons.h"

namespace quelvo::platform {

// Builds an information box with one Close button in work handed to the GTK thread, which carries
// its own copies of title and text, and fails when no display is open.
Status LinuxDialog::message_impl(std::string_view title, std::string_view text) {
  return run_on_gtk_thread(
      *shell_, [title = std::string(title), text = std::string(text)]() -> Status {
        if (!gdk_display_get_default()) return fail("no display is open for the dialog");
        // GTK reads this argument as a printf format, so the text goes through "%s" and keeps its
        // percent signs.
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                   GTK_BUTTONS_CLOSE, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show_all(dialog);
        return {};
      });
}

}  // namespace quelvo::platform
