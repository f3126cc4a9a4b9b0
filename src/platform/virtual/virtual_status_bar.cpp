/*
 * Keeps each status-bar icon as a record paired with its menu handler, and plays the part of a
 * user picking menu items. The records and the menu failure switch are shared state under one
 * mutex. A selection looks its entry up under that mutex, releases it, then runs the handler or
 * the exit request on the shell's main thread and waits for the outcome.
 */
#include "platform/virtual/virtual_status_bar.h"

#include <variant>

#include <fmt/format.h>

namespace quelvo::platform {
namespace {

// Depth-first search in which an entry is tested before its children. The id "quit" matches by
// kind alone, so an ordinary entry whose own id is "quit" is not found by it.
const MenuEntry* find_entry(const Menu& menu, std::string_view item_id) {
  for (const auto& e : menu) {
    if (item_id == "quit" ? e.kind == MenuEntryKind::Quit : e.id == item_id) return &e;
    if (const auto* inner = find_entry(e.children, item_id)) return inner;
  }
  return nullptr;
}

}  // namespace

// The caller must hold mutex_ and keep it while using the result: a later push_back in create_impl
// can move the records and leave the pointer dangling.
VirtualStatusBar::Record* VirtualStatusBar::find_locked(std::string_view id) {
  for (auto& r : icons_) {
    if (r.icon.id == id) return &r;
  }
  return nullptr;
}

std::optional<VirtualStatusIcon> VirtualStatusBar::icon(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto* r = find_locked(id)) return r->icon;
  return std::nullopt;
}

Status VirtualStatusBar::select(std::string_view icon_id, std::string_view item_id) {
  MenuHandler handler;
  MenuEntryKind kind;
  {
    std::lock_guard lock(mutex_);
    auto* r = find_locked(icon_id);
    if (!r) return fail(fmt::format("status-bar icon {} not found", icon_id));
    const auto* entry = find_entry(r->icon.menu, item_id);
    if (!entry) return fail(fmt::format("the menu has no item {}", item_id));
    kind = entry->kind;
    if (kind == MenuEntryKind::Separator || kind == MenuEntryKind::Submenu) {
      return fail(fmt::format("menu entry {} cannot be selected", item_id));
    }
    if (!entry->enabled) return fail(fmt::format("menu item {} is disabled", item_id));
    // The handler is copied so that it can run after the lock is released; a handler that changes
    // the menu or tooltip comes back into methods that take the same mutex.
    handler = r->handler;
  }
  std::string id(item_id);
  auto handled =
      shell_->post_and_wait<std::monostate>([this, kind, handler, id]() -> Result<std::monostate> {
        if (kind == MenuEntryKind::Quit) {
          shell_->request_exit(0);
        } else {
          handler(id);
        }
        return std::monostate{};
      });
  // A failure reported by the wait is passed on to the caller as the selection's own failure.
  if (!handled) return fail(handled.error());
  return {};
}

void VirtualStatusBar::fail_menus(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  menu_failure_ = std::move(error);
}

Status VirtualStatusBar::create_impl(const StatusIconDesc& desc, MenuHandler handler) {
  std::lock_guard lock(mutex_);
  if (menu_failure_) return fail(*menu_failure_);
  // The image bytes are copied into the record. The final 0 starts menus_set, so the menu given at
  // creation is not counted: creation followed by two menu changes reads 2.
  icons_.push_back(Record{VirtualStatusIcon{desc.id,
                                            {desc.image.png.begin(), desc.image.png.end()},
                                            desc.image.icon_name,
                                            desc.template_image,
                                            desc.tooltip,
                                            desc.menu,
                                            0},
                          std::move(handler)});
  return {};
}

bool VirtualStatusBar::has_icon_impl(std::string_view id) {
  std::lock_guard lock(mutex_);
  return find_locked(id) != nullptr;
}

Status VirtualStatusBar::set_menu_impl(std::string_view id, const Menu& menu) {
  std::lock_guard lock(mutex_);
  // Checked before anything changes, so a refused menu leaves the old one and its count in place.
  if (menu_failure_) return fail(*menu_failure_);
  auto* r = find_locked(id);
  r->icon.menu = menu;
  ++r->icon.menus_set;
  return {};
}

Status VirtualStatusBar::set_tooltip_impl(std::string_view id, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  find_locked(id)->icon.tooltip = tooltip;
  return {};
}

// Replaces the bytes and the icon name together; template_image keeps its value from creation.
Status VirtualStatusBar::set_image_impl(std::string_view id, const StatusIconImage& image) {
  std::lock_guard lock(mutex_);
  auto* r = find_locked(id);
  r->icon.png.assign(image.png.begin(), image.png.end());
  r->icon.icon_name = image.icon_name;
  return {};
}

}  // namespace quelvo::platform
