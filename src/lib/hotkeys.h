#pragma once
// Hotkey texts ("fn+Shift", "Ctrl+Alt+K"), their parsed form and their routing: a hotkey with a
// regular key and no fn (or with no recognised token at all) is a registered global shortcut;
// every other hotkey is served by the native Fn and modifier listener.
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_state.h"

namespace quelvo {

struct HotkeySpec {
  bool fn = false;
  bool other_key = false;
  bool shift = false;
  bool left_shift = false;
  bool right_shift = false;
  bool control = false;
  bool left_control = false;
  bool right_control = false;
  bool alt = false;
  bool left_alt = false;
  bool right_alt = false;
  bool command = false;
  bool left_command = false;
  bool right_command = false;

  bool operator==(const HotkeySpec&) const = default;

  // How many of the twelve modifier flags are set.
  int modifier_count() const;
  bool has_modifier() const { return modifier_count() > 0; }
  // fn and nothing else.
  bool is_fn_alone() const { return fn && !other_key && !has_modifier(); }
  // Served by a registered global shortcut rather than the native listener.
  bool is_global_shortcut() const { return !fn && (other_key || !has_modifier()); }
};

// Tokens joined by "+", each trimmed, compared case-sensitively; an absent hotkey is fn alone.
HotkeySpec parse_hotkey_spec(const std::optional<std::string>& text);
HotkeySpec parse_hotkey_spec(std::string_view text);

// The mode's hotkey in effect; absent only for Transcribe (fn alone).
std::optional<std::string> hotkey_for_mode(const AppState& state, HotkeyMode mode);
HotkeySpec hotkey_spec_for_mode(const AppState& state, HotkeyMode mode);

// Registers the text as the mode's global shortcut. A failure is logged and returned as
// "Failed to register shortcut '{text}': {reason}".
Status register_custom_shortcut(const AppHandle& app, const std::shared_ptr<AppState>& state,
                                const std::string& text, HotkeyMode mode);

// Replaces a mode's hotkey and routes the new one. The hotkey is stored even when its global
// shortcut cannot be registered; the registration's failure is returned so the page can show it.
Status set_mode_hotkey_internal(const AppHandle& app, const std::shared_ptr<AppState>& state,
                                HotkeyMode mode, const std::optional<std::string>& hotkey);

// The setup step's routing of the three stored hotkeys.
void route_stored_hotkeys(const AppHandle& app, const std::shared_ptr<AppState>& state);

}  // namespace quelvo
