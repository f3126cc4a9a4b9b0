// The X keyboard's tables: the modifier tracker (raw presses and releases to the tap's events)
// and the grammar of global-shortcut texts.
#include <gtest/gtest.h>

#include "platform/linux/x11_keys.h"

// After gtest, whose names Xlib's macros (None) would clash with.
#include <X11/X.h>
#include <X11/keysym.h>

namespace quelvo::platform::x11 {
namespace {

using K = ModifierKey;

// One raw key change. A release carries no role, so the tracker itself has to remember which role
// each keycode was pressed with.
struct Step {
  bool press;
  std::uint8_t keycode;
  std::optional<K> key;  // for presses
};
struct TrackerRow {
  const char* name;
  std::vector<Step> steps;
  // One entry per step: the event's key code and flags, or none when the step changes nothing.
  std::vector<std::optional<std::pair<std::int64_t, std::uint64_t>>> events;
};

// The flags of an event are the state after the step. When left shift goes up while right shift is
// held, the event has the key code of left shift (56) and still kFlagShift; only the last release
// brings the flags to 0.
TEST(ModifierTracker, AnswersOnlyChangesOfARole) {
  const auto none = std::nullopt;
  using P = std::pair<std::int64_t, std::uint64_t>;
  // A role lasts as long as one of its keys is down: with keycodes 64 and 204 both as LeftAlt, the
  // second press and the first release give no event. Caps lock differs, since its flag flips on a
  // press and stays through the release, and a press repeated without a release must not flip it.
  const std::vector<TrackerRow> rows = {
      {"left and right shift",
       {{true, 50, K::LeftShift}, {true, 62, K::RightShift}, {false, 50, {}}, {false, 62, {}}},
       {P{56, kFlagShift}, P{60, kFlagShift}, P{56, kFlagShift}, P{60, 0}}},
      {"a repeated press and a second release",
       {{true, 37, K::LeftControl}, {true, 37, K::LeftControl}, {false, 37, {}}, {false, 37, {}}},
       {P{59, kFlagControl}, none, P{59, 0}, none}},
      {"a release without a press", {{false, 64, {}}}, {none}},
      {"two keys of one role",
       {{true, 64, K::LeftAlt}, {true, 204, K::LeftAlt}, {false, 64, {}}, {false, 204, {}}},
       {P{58, kFlagAlternate}, none, none, P{58, 0}}},
      {"fn with super",
       {{true, 105, K::Fn}, {true, 134, K::RightSuper}, {false, 134, {}}, {false, 105, {}}},
       {P{63, kFlagSecondaryFn}, P{54, kFlagSecondaryFn | kFlagCommand}, P{54, kFlagSecondaryFn},
        P{63, 0}}},
      {"a repeated caps lock press toggles nothing",
       {{true, 66, K::CapsLock}, {true, 66, K::CapsLock}, {false, 66, {}}},
       {P{57, kFlagAlphaShift}, none, none}},
      {"caps lock toggles on its presses",
       {{true, 66, K::CapsLock}, {false, 66, {}}, {true, 66, K::CapsLock}, {false, 66, {}}},
       {P{57, kFlagAlphaShift}, none, P{57, 0}, none}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ModifierTracker t;
    // The loop below indexes both lists by the same step, so their lengths must agree first.
    ASSERT_EQ(row.steps.size(), row.events.size());
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const auto& s = row.steps[i];
      auto e = s.press ? t.press(s.keycode, *s.key) : t.release(s.keycode);
      ASSERT_EQ(e.has_value(), row.events[i].has_value()) << "step " << i;
      if (!e) continue;
      EXPECT_EQ(e->type, kEventFlagsChanged);
      EXPECT_EQ(e->key_code, row.events[i]->first) << "step " << i;
      EXPECT_EQ(e->flags, row.events[i]->second) << "step " << i;
    }
  }
}

TEST(ModifierTracker, SyncReleasesWhatWentUpAndPressesWhatIsDown) {
  ModifierTracker t;
  ASSERT_TRUE(t.press(50, K::LeftShift));
  // Indexed by keycode, which in X is an 8-bit number, hence 256 entries. An empty entry means
  // that no modifier is down there.
  std::array<std::optional<K>, 256> down{};
  down[62] = K::RightShift;
  // The second argument is the state of caps lock. Releases come first, then presses, then the
  // caps lock change, and the flags of each event build on the one before: 0, shift, shift with
  // caps lock.
  auto events = t.sync(down, true);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].key_code, 56);  // left shift went up meanwhile
  EXPECT_EQ(events[0].flags, 0u);
  EXPECT_EQ(events[1].key_code, 60);
  EXPECT_EQ(events[1].flags, kFlagShift);
  EXPECT_EQ(events[2].key_code, 57);
  EXPECT_EQ(events[2].flags, kFlagShift | kFlagAlphaShift);
  // The tracker now agrees with the given state, so the same call again has nothing to report.
  EXPECT_TRUE(t.sync(down, true).empty());
  // sync also recorded keycode 62 as held, so a press that arrives later for it counts as a
  // repeat.
  EXPECT_FALSE(t.press(62, K::RightShift));
}

// The second argument is the keysym set to act as Fn. Right control is Fn only while it is that
// key; with Menu chosen it gets its usual role back.
TEST(ModifierKeys, TheFnKeyWinsOverItsUsualRole) {
  EXPECT_EQ(modifier_key_for_keysym(XK_Control_R, XK_Control_R), K::Fn);
  EXPECT_EQ(modifier_key_for_keysym(XK_Control_R, XK_Menu), K::RightControl);
  EXPECT_EQ(modifier_key_for_keysym(XK_Menu, XK_Menu), K::Fn);
  EXPECT_EQ(modifier_key_for_keysym(XK_ISO_Level3_Shift, XK_Control_R), K::RightAlt);
  EXPECT_EQ(modifier_key_for_keysym(XK_Meta_L, XK_Control_R), K::LeftAlt);
  EXPECT_EQ(modifier_key_for_keysym(XK_a, XK_Control_R), std::nullopt);
  // Both arguments are equal here too, but a key without a symbol must not become Fn.
  EXPECT_EQ(modifier_key_for_keysym(NoSymbol, NoSymbol), std::nullopt);
}

TEST(ModifierKeys, TheKeyThatPlaysFnIsShownByItsOwnName) {
  struct Row {
    const char* keysym;
    // First the name to show, then the page's own name for the key, which is empty if it has none.
    FnKeyNames names;
  };
  const Row rows[] = {
      {"Control_R", {"Right Ctrl", "RightControl"}}, {"Super_L", {"Left Super", "LeftMeta"}},
      {"Alt_R", {"Right Alt", "RightOption"}},       {"ISO_Level3_Shift", {"AltGr", "AltRight"}},
      {"Menu", {"Menu", "ContextMenu"}},             {"F13", {"F13", "F13"}},
      // A key the page has no name for shows its keysym name and is never filtered.
      {"Hyper_R", {"Hyper R", ""}},                   {"XF86Launch1", {"XF86Launch1", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keysym);
    EXPECT_EQ(fn_key_names_for(row.keysym), row.names);
  }
}

// Names are read without regard to case or to spaces around the plus signs. CmdOrCtrl gives
// Mod4Mask like Super, not ControlMask, and a key without modifiers, such as F5, is a valid
// shortcut.
TEST(ShortcutText, Grammar) {
  struct Row {
    const char* text;
    unsigned int modifiers;
    // Exactly one of the two names is set. Letters, digits, minus and the keypad go by their XKB
    // position, so K is AC08, and 0 is AE10 because it follows the 9 in the row. Keys such as
    // Return or F5 go by keysym name.
    const char* xkb_name;
    const char* keysym_name;
  };
  const Row rows[] = {
      {"Ctrl+Alt+K", ControlMask | Mod1Mask, "AC08", ""},
      {"CmdOrCtrl+Shift+Space", Mod4Mask | ShiftMask, "SPCE", ""},
      {" control + option + q ", ControlMask | Mod1Mask, "AD01", ""},
      {"Super+KeyZ", Mod4Mask, "AB01", ""},
      {"Alt+1", Mod1Mask, "AE01", ""},
      {"Alt+Digit0", Mod1Mask, "AE10", ""},
      {"Ctrl+Minus", ControlMask, "AE11", ""},
      {"Ctrl+Numpad7", ControlMask, "KP7", ""},
      {"F5", 0, "", "F5"},
      {"Shift+f12", ShiftMask, "", "F12"},
      {"Ctrl+Enter", ControlMask, "", "Return"},
      {"Alt+PageUp", Mod1Mask, "", "Prior"},
      {"Ctrl+XF86AudioPlay", ControlMask, "", "XF86AudioPlay"},
      {"Fn", 0, "", "Fn"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto keys = parse_shortcut(row.text);
    ASSERT_TRUE(keys) << keys.error();
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the commas within the braces.
    EXPECT_EQ(*keys, (ShortcutKeys{row.modifiers, row.xkb_name, row.keysym_name}));
  }
}

TEST(ShortcutText, RefusalsSayWhy) {
  // The last row is refused because a modifier mask such as ControlMask has no side: it is the
  // same bit for both control keys.
  const std::pair<const char*, const char*> rows[] = {
      {"", "Couldn't register an empty shortcut"},
      {"Ctrl++K", "Couldn't parse shortcut \"Ctrl++K\": empty key"},
      {"Ctrl+Alt", "Couldn't parse shortcut \"Ctrl+Alt\": it names no key besides the modifiers"},
      {"Ctrl+A+B",
       "Couldn't parse shortcut \"Ctrl+A+B\": it names more than one key besides the modifiers"},
      {"LeftCtrl+K",
       "Couldn't parse shortcut \"LeftCtrl+K\": a global shortcut cannot tell LeftCtrl from the "
       "key on the other side; use Ctrl"},
  };
  for (const auto& [text, error] : rows) {
    auto keys = parse_shortcut(text);
    ASSERT_FALSE(keys) << text;
    EXPECT_EQ(keys.error(), error);
  }
}

}  // namespace
}  // namespace quelvo::platform::x11
