#pragma once
// The virtual status bar: icons kept as records (image, tooltip, the menu as a model) that tests
// read, and a user who selects menu items. A selection reaches the icon's handler on the shell's
// main thread, as a real menu's does; the Quit item asks the shell to end the run loop.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/status_bar.h"

namespace quelvo::platform {

struct VirtualStatusIcon {
  std::string id;
  std::vector<std::uint8_t> png;
  std::string icon_name;
  bool template_image = false;
  std::string tooltip;
  Menu menu;
  int menus_set = 0;  // menus put on the icon after its creation
};

class VirtualStatusBar final : public StatusBar {
 public:
  explicit VirtualStatusBar(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  std::optional<VirtualStatusIcon> icon(std::string_view id);
  // Selects the item with `item_id` (searched in submenus too) of the icon's current menu, or the
  // Quit item when `item_id` is "quit", and waits until the main thread has handled it. Fails,
  // selecting nothing, for an entry that a user cannot select: missing, disabled, a separator or
  // a submenu's own entry.
  Status select(std::string_view icon_id, std::string_view item_id);
  // From now on, putting a menu on an icon fails with `error` (none: it succeeds again).
  void fail_menus(std::optional<std::string> error);

 protected:
  Status create_impl(const StatusIconDesc& desc, MenuHandler handler) override;
  bool has_icon_impl(std::string_view id) override;
  Status set_menu_impl(std::string_view id, const Menu& menu) override;
  Status set_tooltip_impl(std::string_view id, std::string_view tooltip) override;
  Status set_image_impl(std::string_view id, const StatusIconImage& image) override;

 private:
  struct Record {
    VirtualStatusIcon icon;
    MenuHandler handler;
  };
  Record* find_locked(std::string_view id);

  std::shared_ptr<Shell> shell_;
  std::mutex mutex_;
  std::vector<Record> icons_;
  std::optional<std::string> menu_failure_;
};

}  // namespace quelvo::platform
