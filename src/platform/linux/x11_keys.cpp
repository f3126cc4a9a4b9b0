
/*
 * Turns keysyms and X keycodes into modifier tap events, and shortcut texts into a modifier mask
 * plus one key. A keysym is first given a role; press and release then record that role per
 * keycode in down_, and the event they answer is computed from down_ and caps_locked_, so both
 * must be up to date before an event is built. sync brings the same state in line with a full
 * keyboard report. Shortcut parsing shares no state with the tracker: it splits the text at each
 * plus sign and resolves the one key that is no modifier through constant tables.
 */
#include <X11/X.h>
#include <X11/keysym.h>
#undef Status
#include <fmt/format.h>

#include <algorithm>

#include "platform/linux/x11_keys.h"
#include "util/text.h"

namespace quelvo::platform::x11 {
namespace {

// The tap's key code and the flag bit of the key's pair, as the listener's table has them.
struct TapKey {
  std::int64_t code;
  std::uint64_t flag;
};

// Both keys of a pair share one flag, so only the code tells the sides apart: left Shift gives 56
// and right Shift 60, both with kFlagShift.
TapKey tap_key(ModifierKey key) {
  switch (key) {
    case ModifierKey::LeftShift:
      return {56, kFlagShift};
    case ModifierKey::RightShift:
      return {60, kFlagShift};
    case ModifierKey::LeftControl:
      return {59, kFlagControl};
    case ModifierKey::RightControl:
      return {62, kFlagControl};
    case ModifierKey::LeftAlt:
      return {58, kFlagAlternate};
    case ModifierKey::RightAlt:
      return {61, kFlagAlternate};
    case ModifierKey::LeftSuper:
      return {55, kFlagCommand};
    case ModifierKey::RightSuper:
      return {54, kFlagCommand};
    case ModifierKey::CapsLock:
      return {57, kFlagAlphaShift};
    case ModifierKey::Fn:
      return {63, kFlagSecondaryFn};
  }
  // Reached only by a value outside the enumerators, which then gets the entry of Fn.
  return {63, kFlagSecondaryFn};
}

}  // namespace

// Tries the table, then the function key pattern, then falls back to the keysym name itself. The
// table match is exact and case-sensitive, and the Meta keysyms share the names of the Alt keys.
FnKeyNames fn_key_names_for(std::string_view keysym_name) {
  struct Known {
    std::string_view keysym, label, page_key;
  };
  static constexpr Known kKnown[] = {
      {"Control_R", "Right Ctrl", "RightControl"}, {"Control_L", "Left Ctrl", "LeftControl"},
      {"Shift_R", "Right Shift", "RightShift"},    {"Shift_L", "Left Shift", "LeftShift"},
      {"Alt_R", "Right Alt", "RightOption"},       {"Alt_L", "Left Alt", "LeftOption"},
      {"Meta_R", "Right Alt", "RightOption"},      {"Meta_L", "Left Alt", "LeftOption"},
      {"Super_R", "Right Super", "RightMeta"},     {"Super_L", "Left Super", "LeftMeta"},
      {"ISO_Level3_Shift", "AltGr", "AltRight"}, {"Menu", "Menu", "ContextMenu"},
      {"Caps_Lock", "Caps Lock", "CapsLock"},      {"Scroll_Lock", "Scroll Lock", "ScrollLock"},
      {"Pause", "Pause", "Pause"},                 {"Print", "Print Screen", "PrintScreen"},
      {"Insert", "Insert", "Insert"},
  };
  for (const auto& k : kKnown) {
    if (k.keysym == keysym_name) return {std::string(k.label), std::string(k.page_key)};
  }
  // Function keys keep their names on the page too ("F13").
  if (keysym_name.size() >= 2 && keysym_name[0] == 'F' &&
      std::all_of(keysym_name.begin() + 1, keysym_name.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return {std::string(keysym_name), std::string(keysym_name)};
  }
  std::string label(keysym_name);
  // A name such as "KP_Enter" is shown as "KP Enter"; its page name stays empty because no table
  // entry gives one.
  std::ranges::replace(label, '_', ' ');
  return {label, ""};
}

std::optional<ModifierKey> modifier_key_for_keysym(unsigned long keysym, unsigned long fn_keysym) {
  // Must come before the fn test: if fn_keysym were NoSymbol itself, each key without a keysym
  // would otherwise play fn.
  if (keysym == NoSymbol) return std::nullopt;
  // Tested ahead of the switch so that Control_R, when chosen as the fn key, answers Fn and not
  // RightControl.
  if (keysym == fn_keysym) return ModifierKey::Fn;
  switch (keysym) {
    case XK_Shift_L:
      return ModifierKey::LeftShift;
    case XK_Shift_R:
      return ModifierKey::RightShift;
    case XK_Control_L:
      return ModifierKey::LeftControl;
    case XK_Control_R:
      return ModifierKey::RightControl;
    case XK_Alt_L:
    case XK_Meta_L:
      return ModifierKey::LeftAlt;
    // AltGr sits where the right Alt key is and plays its part.
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
      return ModifierKey::RightAlt;
    case XK_Super_L:
      return ModifierKey::LeftSuper;
    case XK_Super_R:
      return ModifierKey::RightSuper;
    case XK_Caps_Lock:
      return ModifierKey::CapsLock;
    default:
      return std::nullopt;
  }
}

// Scans the whole table because several keycodes can hold one role, for example one key with Alt_R
// and another with ISO_Level3_Shift. An empty entry equals no role.
bool ModifierTracker::role_down(ModifierKey key) const {
  return std::ranges::any_of(down_, [key](const auto& d) { return d == key; });
}

// Rebuilt from the table on each call instead of switching bits on and off, so a shared bit stays
// while either key of the pair is down. With both Shift keys held, releasing the right one answers
// code 60 with kFlagShift still set.
std::uint64_t ModifierTracker::flags() const {
  std::uint64_t flags = caps_locked_ ? kFlagAlphaShift : 0;
  for (const auto& d : down_) {
    // A held Caps Lock key adds nothing here; its bit follows caps_locked_ alone, which outlasts
    // the key press.
    if (d && *d != ModifierKey::CapsLock) flags |= tap_key(*d).flag;
  }
  return flags;
}

// Reads the current state, so callers change down_ and caps_locked_ first.
TapEvent ModifierTracker::event(ModifierKey key) const {
  return TapEvent{kEventFlagsChanged, tap_key(key).code, flags(), 0};
}

std::optional<TapEvent> ModifierTracker::press(std::uint8_t keycode, ModifierKey key) {
  // A repeated press is dropped, and the keycode keeps the role it first went down with, even if
  // `key` now differs.
  if (down_[keycode]) return std::nullopt;
  // Has to be read before the table is written, or the key would find itself and no press would be
  // reported.
  const bool was_down = role_down(key);
  down_[keycode] = key;
  // Caps lock reports its lock, which each press toggles; a second key of a role already held
  // changes nothing the tap can see.
  if (key == ModifierKey::CapsLock) {
    // Toggled before the event is built, so the event carries the new lock state.
    caps_locked_ = !caps_locked_;
    return event(key);
  }
  if (was_down) return std::nullopt;
  return event(key);
}

std::optional<TapEvent> ModifierTracker::release(std::uint8_t keycode) {
  // A copy, so the role is still known after the entry is reset.
  auto key = down_[keycode];
  if (!key) return std::nullopt;
  // Cleared before role_down runs; otherwise the key being released would count as still holding
  // its role.
  down_[keycode].reset();
  // Caps Lock was reported in full at its press, and a role that another keycode still holds has
  // not changed.
  if (*key == ModifierKey::CapsLock || role_down(*key)) return std::nullopt;
  return event(*key);
}

// Compares the two tables keycode by keycode and leaves a keycode that is down in both alone, with
// its old role. An empty table with caps_locked false therefore releases everything held and
// clears the lock.
std::vector<TapEvent> ModifierTracker::sync(const std::array<std::optional<ModifierKey>, 256>& down,
                                            bool caps_locked) {
  std::vector<TapEvent> events;
  // The index is wider than a keycode because a std::uint8_t counter would wrap at 255 and not
  // reach 256.
  for (std::size_t kc = 0; kc < down.size(); ++kc) {
    if (down_[kc] && !down[kc]) {
      if (auto e = release(static_cast<std::uint8_t>(kc))) events.push_back(*e);
    }
  }
  for (std::size_t kc = 0; kc < down.size(); ++kc) {
    if (down[kc] && !down_[kc]) {
      // press would toggle caps_locked_ here, although a held key says nothing about which way the
      // lock stands.
      if (*down[kc] == ModifierKey::CapsLock) {
        // Held caps lock: the lock state below decides what the tap hears.
        down_[kc] = ModifierKey::CapsLock;
      } else if (auto e = press(static_cast<std::uint8_t>(kc), *down[kc])) {
        events.push_back(*e);
      }
    }
  }
  // Answers at most one Caps Lock event, after the other changes. If the lock went from off to on,
  // that event is code 57 with kFlagAlphaShift set.
  if (caps_locked != caps_locked_) {
    caps_locked_ = caps_locked;
    events.push_back(event(ModifierKey::CapsLock));
  }
  return events;
}

namespace {

// Tokens are stored in lower case because parse_shortcut lowers each piece before comparing.
// Several tokens may share a mask, as "cmd" and "super" do.
struct ModifierToken {
  std::string_view token;
  unsigned int mask;
};
constexpr ModifierToken kModifierTokens[] = {
    {"shift", ShiftMask}, {"ctrl", ControlMask},   {"control", ControlMask}, {"alt", Mod1Mask},
    {"option", Mod1Mask}, {"cmdorctrl", Mod4Mask}, {"command", Mod4Mask},    {"cmd", Mod4Mask},
    {"meta", Mod4Mask},   {"super", Mod4Mask},
};
// Sided modifier tokens and the generic token a grab can serve instead.
constexpr std::pair<std::string_view, std::string_view> kSidedTokens[] = {
    {"leftshift", "Shift"},       {"rightshift", "Shift"},       {"leftctrl", "Ctrl"},
    {"rightctrl", "Ctrl"},        {"leftcontrol", "Ctrl"},       {"rightcontrol", "Ctrl"},
    {"leftalt", "Alt"},           {"rightalt", "Alt"},           {"leftmeta", "CmdOrCtrl"},
    {"rightmeta", "CmdOrCtrl"},   {"leftcmd", "CmdOrCtrl"},      {"rightcmd", "CmdOrCtrl"},
    {"leftcommand", "CmdOrCtrl"}, {"rightcommand", "CmdOrCtrl"},
};
// Keys named by their place on the keyboard (the settings page records positions), by XKB key
// name; the letters and digits are added below.
constexpr std::pair<std::string_view, std::string_view> kPositionKeys[] = {
    {"backquote", "TLDE"},      {"minus", "AE11"},        {"equal", "AE12"},
    {"bracketleft", "AD11"},    {"bracketright", "AD12"}, {"backslash", "BKSL"},
    {"semicolon", "AC10"},      {"quote", "AC11"},        {"comma", "AB08"},
    {"period", "AB09"},         {"slash", "AB10"},        {"intlbackslash", "LSGT"},
    {"space", "SPCE"},          {"numpadadd", "KPAD"},    {"numpadsubtract", "KPSU"},
    {"numpadmultiply", "KPMU"}, {"numpaddivide", "KPDV"}, {"numpaddecimal", "KPDL"},
    {"numpadenter", "KPEN"},
};
// Keys named by what they are, by keysym name.
constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
    {"enter", "Return"},
    {"return", "Return"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Prior"},
    {"pagedown", "Next"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"printscreen", "Print"},
    {"scrolllock", "Scroll_Lock"},
    {"pause", "Pause"},
    {"contextmenu", "Menu"},
    {"capslock", "Caps_Lock"},
};

// A letter's index in its row plus one is its key number, and kRowNames must keep the same row
// order. K is at index 7 of the second row, which gives "AC08".
constexpr std::string_view kQwertyRows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
constexpr std::string_view kRowNames[] = {"AD", "AC", "AB"};

// A linear search for an exact match, so the tables need lower-case tokens. The answer views a
// string literal and stays valid after the call.
template <typename Table>
std::optional<std::string_view> look_up(const Table& table, std::string_view lower) {
  for (const auto& [token, value] : table) {
    if (token == lower) return value;
  }
  return std::nullopt;
}

// The key of one token: by position for letters, digits and the keys of kPositionKeys
// ("KeyA" and "Digit1", the page's position names, too), else by keysym.
ShortcutKeys key_of(std::string_view token) {
  ShortcutKeys k;
  std::string lower = util::lower_ascii(std::string(token));
  // A view into `lower`; the prefixes below are cut from the view only, while `token` keeps its
  // spelling for the last branch.
  std::string_view name = lower;
  // The length tests limit the cut to one character after the prefix: "keya" becomes "a", while a
  // longer word that starts with "key" is left whole.
  if (name.size() == 4 && name.starts_with("key")) name.remove_prefix(3);
  if (name.size() == 6 && name.starts_with("digit")) name.remove_prefix(5);
  // Exactly one digit may follow, so "numpad7" becomes "KP7" and "numpadadd" goes on to the
  // position table.
  if (name.size() == 7 && name.starts_with("numpad") && name[6] >= '0' && name[6] <= '9') {
    k.xkb_name = fmt::format("KP{}", name[6]);
    return k;
  }
  if (name.size() == 1) {
    char c = name[0];
    if (c >= '1' && c <= '9') {
      // Padded to two digits: "5" becomes "AE05".
      k.xkb_name = fmt::format("AE{:02}", c - '0');
      return k;
    }
    // Zero sits to the right of 9 in the digit row, so it is number 10 and not 0.
    if (c == '0') {
      k.xkb_name = "AE10";
      return k;
    }
    char upper = static_cast<char>(c - 'a' + 'A');
    for (std::size_t row = 0; row < std::size(kQwertyRows); ++row) {
      if (auto at = kQwertyRows[row].find(upper); c >= 'a' && c <= 'z' && at != std::string::npos) {
        k.xkb_name = fmt::format("{}{:02}", kRowNames[row], at + 1);
        return k;
      }
    }
  }
  if (auto position = look_up(kPositionKeys, name)) {
    k.xkb_name = std::string(*position);
  } else if (auto named = look_up(kNamedKeys, name)) {
    k.keysym_name = std::string(*named);
  } else if (name.size() >= 2 && name[0] == 'f' &&
             std::all_of(name.begin() + 1, name.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
    // A lone "f" was already taken as a letter above, so at least one digit follows: "f5" becomes
    // "F5".
    k.keysym_name = fmt::format("F{}", name.substr(1));
  } else {
    // Keysym names are case-sensitive, so the token is passed on as written. Whether such a keysym
    // exists is not checked here.
    k.keysym_name = std::string(token);
  }
  return k;
}

}  // namespace

// Modifiers and the key may come in any order. "Ctrl+Alt+K" sets ControlMask and Mod1Mask and the
// position "AC08"; "K+Alt+Ctrl" gives the same result.
Result<ShortcutKeys> parse_shortcut(std::string_view text) {
  if (util::is_blank(text)) return fail("Couldn't register an empty shortcut");
  ShortcutKeys out;
  bool have_key = false;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+');
    auto piece = util::trim(rest.substr(0, plus));
    // Catches a leading, trailing or doubled plus sign, so "Ctrl+" fails and the plus key cannot
    // be written as its sign.
    if (piece.empty()) return fail(fmt::format("Couldn't parse shortcut \"{}\": empty key", text));
    std::string lower = util::lower_ascii(std::string(piece));
    // Checked before key_of, which would otherwise accept "LeftShift" as a keysym name.
    if (auto generic = look_up(kSidedTokens, lower)) {
      return fail(fmt::format(
          "Couldn't parse shortcut \"{}\": a global shortcut cannot tell {} from the key on the "
          "other side; use {}",
          text, piece, *generic));
    }
    bool modifier = false;
    for (const auto& m : kModifierTokens) {
      if (m.token == lower) {
        // Masks are combined with OR, so repeating a modifier, or naming it by two tokens, changes
        // nothing.
        out.modifiers |= m.mask;
        modifier = true;
      }
    }
    if (!modifier) {
      // Even the same key twice, as in "K+K", is refused.
      if (have_key) {
        return fail(fmt::format(
            "Couldn't parse shortcut \"{}\": it names more than one key besides the modifiers",
            text));
      }
      auto key = key_of(piece);
      out.xkb_name = key.xkb_name;
      out.keysym_name = key.keysym_name;
      have_key = true;
    }
    // Must end the loop before the prefix is removed: npos + 1 wraps to 0, and the last piece
    // would be read again.
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Modifiers alone, as in "Ctrl+Shift", make no shortcut.
  if (!have_key) {
    return fail(
        fmt::format("Couldn't parse shortcut \"{}\": it names no key besides the modifiers", text));
  }
  return out;
}

}  // namespace quelvo::platform::x11
