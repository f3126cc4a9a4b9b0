#pragma once
// The X keyboard as the modifier listener and the global shortcuts see it: which keysym plays
// which modifier role, the tracker that turns raw key presses and releases into the modifier
// tap's events (key codes and flag words of the listener's table), and the grammar of shortcut
// texts. Pure logic: nothing here talks to the X server.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input.h"
#include "util/expected.h"

namespace quelvo::platform::x11 {

// PC keyboards send no event for their Fn key, so one physical key plays the fn role. The default
// is on desktop and laptop keyboards alike and does nothing when pressed alone; QUELVO_FN_KEY
// names another keysym (for example "Menu" or "Super_R").
inline constexpr std::string_view kDefaultFnKey = "Control_R";
inline constexpr std::string_view kFnKeyVariable = "QUELVO_FN_KEY";

enum class ModifierKey : std::uint8_t {
  LeftShift,
  RightShift,
  LeftControl,
  RightControl,
  LeftAlt,
  RightAlt,
  LeftSuper,
  RightSuper,
  CapsLock,
  Fn,
};

// The role of a keysym; the fn keysym wins over its usual role. None: not a modifier here.
std::optional<ModifierKey> modifier_key_for_keysym(unsigned long keysym, unsigned long fn_keysym);

// How the user knows the key of this keysym name when it plays fn ("Control_R": "Right Ctrl", and
// the page's name "RightControl"); a keysym without a label of its own shows its name.
FnKeyNames fn_key_names_for(std::string_view keysym_name);

// Raw events carry no modifier state, and a key can be reported down or up more than once (a
// repeat, a release that another client sent for a key that was already up). The tracker keeps
// which X keycodes are down and answers a tap event only when a modifier role changes.
class ModifierTracker {
 public:
  // A press of `keycode` that plays `key`; none when that changes nothing.
  std::optional<TapEvent> press(std::uint8_t keycode, ModifierKey key);
  // A release of `keycode` (its role is the one it had when it went down).
  std::optional<TapEvent> release(std::uint8_t keycode);
  // Brings the tracker to the keyboard as the server reports it (the keys down, by keycode and
  // role; the caps lock state) and answers the events of every change, releases first.
  std::vector<TapEvent> sync(const std::array<std::optional<ModifierKey>, 256>& down,
                             bool caps_locked);
  bool is_down(std::uint8_t keycode) const { return down_[keycode].has_value(); }

 private:
  bool role_down(ModifierKey key) const;
  std::uint64_t flags() const;
  TapEvent event(ModifierKey key) const;
  std::array<std::optional<ModifierKey>, 256> down_{};
  bool caps_locked_ = false;
};

// A shortcut text ("Ctrl+Alt+K", "CmdOrCtrl+Shift+Space", "F5") split into its modifier mask
// (X core masks) and its one key: by keyboard position (an XKB key name such as "AC01" for A) or,
// for keys named by what they are, a keysym name.
struct ShortcutKeys {
  unsigned int modifiers = 0;
  std::string xkb_name;     // empty when the key is named by keysym
  std::string keysym_name;  // empty when the key is named by position
  bool operator==(const ShortcutKeys&) const = default;
};
Result<ShortcutKeys> parse_shortcut(std::string_view text);

}  // namespace quelvo::platform::x11
