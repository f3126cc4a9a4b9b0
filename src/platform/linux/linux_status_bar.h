#pragma once
// The status-bar icon on Linux desktops: a StatusNotifierItem through libayatana-appindicator3,
// its menu a GtkMenu that the library exports over D-Bus (com.canonical.dbusmenu). Without a
// StatusNotifierWatcher on the session bus the library shows a GtkStatusIcon instead.
//
// The tooltip is the item's title and its ToolTip property, which the library does not export:
// this backend answers it on the item's object itself, for hosts that show the ToolTip on hover.
// The image is the item's icon name; its PNG lies under that name in the item's icon theme path,
// where a host looks when the user's theme has no icon of that name; the images of the other
// states lie there from the item's creation on. A template image has no counterpart there; the
// PNG shows as drawn.
#include <map>
#include <memory>
#include <string>

#include "platform/shell.h"
#include "platform/status_bar.h"

namespace quelvo::platform {

class LinuxStatusBar final : public StatusBar {
 public:
  explicit LinuxStatusBar(std::shared_ptr<Shell> shell);
  ~LinuxStatusBar() override;

  struct Icon;

 protected:
  Status create_impl(const StatusIconDesc& desc, MenuHandler handler) override;
  bool has_icon_impl(std::string_view id) override;
  Status set_menu_impl(std::string_view id, const Menu& menu) override;
  Status set_tooltip_impl(std::string_view id, std::string_view tooltip) override;
  Status set_image_impl(std::string_view id, const StatusIconImage& image) override;

 private:
  Status check_main_thread() const;

  std::shared_ptr<Shell> shell_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;
};

}  // namespace quelvo::platform
