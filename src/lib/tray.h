#pragma once
// The status-bar icon and its menu: built by the setup step, rebuilt whole whenever the enabled
// state or the microphone choice changes, and the handler of its items. Also the switch that
// turns dictation on and off, shared by the menu's toggle and the settings page.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_state.h"
#include "platform/status_bar.h"

namespace quelvo {

inline constexpr std::string_view kTrayId = "main";

// The embedded 44 x 44 PNG (8-bit RGBA) of the icon.
std::span<const std::uint8_t> tray_icon_png();

// The icon's image for the enabled state: the microphone, or, while disabled, the microphone
// struck through and dimmed, so that the state shows on panels without tooltips too. Each has a
// themed symbolic name with the embedded PNG as its fallback.
platform::StatusIconImage tray_image(bool enabled);

// The size of a PNG image, read from its header; an error unless it is 8-bit RGBA.
struct PngSize {
  std::uint32_t width = 0, height = 0;
};
Result<PngSize> decode_rgba_png_header(std::span<const std::uint8_t> png);

// The tooltip names the key that plays fn (`fn_label`, "fn" where the keyboard has one).
std::string tray_tooltip(bool enabled, std::string_view fn_label);

// The menu for the enabled flag and the microphone list as it is now; a list that cannot be had
// gives the disabled "Unable to load microphones" item (and an error line), never an error.
platform::Menu build_tray_menu(const AppState& state, bool enabled);

// Puts a new menu for `enabled` on the icon "main", then its tooltip and image. A menu the backend
// refuses leaves the old one (an error line); the tooltip and image change either way.
void rebuild_tray_menu(const AppHandle& app, const AppState& state, bool enabled);

// The icon with its menu, built with dictation enabled. Its error fails the setup step.
Status setup_tray(const AppHandle& app, const std::shared_ptr<AppState>& state);

// One selected menu item, on the main thread; ids that are no item of this menu are ignored.
void menu_event_handler(const AppHandle& app, const std::shared_ptr<AppState>& state,
                        std::string_view item_id);

// Switches dictation on or off: stores the flag; switching off voids a pending press, ends a
// recording as a dismissal does and voids a dictation being processed; rebuilds the menu,
// announces "app-enabled-changed" and logs the change.
enum class SwitchedFrom { StatusBar, SettingsPage };
void set_app_enabled(const AppHandle& app, const std::shared_ptr<AppState>& state, bool enabled,
                     SwitchedFrom from);

}  // namespace quelvo
