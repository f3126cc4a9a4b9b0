/*
 * Fills the platform's add-on slots, with the shell pointer copied into the clipboard, dialog and
 * permissions add-ons as each is built.
 */
#include "platform/linux/linux_addons.h"

#include "platform/platform.h"

namespace quelvo::platform {

void install_linux_addons(Platform& p) {
  p.clipboard = std::make_shared<LinuxClipboard>(p.shell);
  p.opener = std::make_shared<LinuxOpener>();
  p.process = std::make_shared<LinuxProcess>();
  // Built before the permissions add-on, which shares this same dialog to show its guidance.
  auto dialog = std::make_shared<LinuxDialog>(p.shell);
  p.dialog = dialog;
  p.permissions = std::make_shared<LinuxPermissions>(p.shell, dialog);
}

}  // namespace quelvo::platform
