#pragma once
// The status-bar icon with its menu: created once with an image, a tooltip and a menu, after that
// only the whole menu, the image and the tooltip are replaced. Selecting an item calls the icon's
// handler with the item's id on the main thread; the Quit item is the platform's own and asks the
// shell to end the run loop instead. Main thread only, except where a backend says otherwise.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace quelvo::platform {

enum class MenuEntryKind { Item, Check, Submenu, Separator, Quit };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Item;
  std::string id;  // empty for the separator and the Quit item
  std::string text;
  bool enabled = true;
  bool checked = false;             // check items only
  std::vector<MenuEntry> children;  // submenus only
  // Check items only: one of the menu's exclusive choices, of which exactly one is checked;
  // drawn as radio items where the desktop has them.
  bool exclusive = false;
  bool operator==(const MenuEntry&) const = default;
};

using Menu = std::vector<MenuEntry>;

// The icon's image: a themed icon name, which desktops that look icons up by name take from the
// user's icon theme (a symbolic one is recoloured for the bar), and the PNG, shown where the theme
// has no icon of that name and where desktops take images only.
struct StatusIconImage {
  std::span<const std::uint8_t> png;
  std::string icon_name;  // letters, digits, '.', '-' and '_' only
};

struct StatusIconDesc {
  std::string id;
  StatusIconImage image;
  bool template_image = false;  // a mask the desktop tints for light and dark bars
  std::string tooltip;
  Menu menu;
  // Images that set_image may show later: ready before the item shows.
  std::vector<StatusIconImage> later_images;
};

// Called with the id of the selected item.
using MenuHandler = std::function<void(std::string_view item_id)>;

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  Status create(const StatusIconDesc& desc, MenuHandler handler);
  bool has_icon(std::string_view id) { return !id.empty() && has_icon_impl(id); }
  // Replaces the whole menu; on failure the old menu stays.
  Status set_menu(std::string_view id, const Menu& menu);
  Status set_tooltip(std::string_view id, std::string_view tooltip);
  Status set_image(std::string_view id, const StatusIconImage& image);

 protected:
  virtual Status create_impl(const StatusIconDesc& desc, MenuHandler handler) = 0;
  virtual bool has_icon_impl(std::string_view id) = 0;
  virtual Status set_menu_impl(std::string_view id, const Menu& menu) = 0;
  virtual Status set_tooltip_impl(std::string_view id, std::string_view tooltip) = 0;
  virtual Status set_image_impl(std::string_view id, const StatusIconImage& image) = 0;
};

}  // namespace quelvo::platform
