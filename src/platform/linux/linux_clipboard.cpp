// The clipboard add-on on GTK: the CLIPBOARD selection, written on the main thread.
#include <gtk/gtk.h>

#include <climits>
#include <string>

#include "platform/linux/linux_addons.h"
#include "util/text.h"

namespace quelvo::platform {

Status LinuxClipboard::write_text_impl(std::string_view text) {
  if (!util::is_valid_utf8(text)) return fail("the clipboard text is not valid UTF-8");
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return fail("the clipboard text is too long");
  return run_on_gtk_thread(*shell_, [owned = std::string(text)]() -> Status {
    if (!gdk_display_get_default()) return fail("no display is open for the clipboard");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("the display has no clipboard");
    gtk_clipboard_set_text(clipboard, owned.data(), static_cast<gint>(owned.size()));
    // A clipboard manager may keep the text after the program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
  });
}

}  // namespace quelvo::platform
