// Hotkey texts, their routing, the native matcher, the tap's bookkeeping and the prompts.
#include <gtest/gtest.h>

#include "fn_key/fn_key.h"
#include "lib/hotkeys.h"
#include "lib/native_hotkeys.h"
#include "lib/prompt_assembly.h"
#include "prompts/prompts.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_desktop.h"
#include "testing/temp_dir.h"

namespace quelvo {
namespace {

using fn_key::HotkeyEvent;
using fn_key::HotkeyEventKind;

// Each member pointer names one flag to set on a default HotkeySpec. Tests compare the result as a
// whole, so a parser that sets one flag too many fails just as one that misses a flag.
HotkeySpec flags(std::initializer_list<bool HotkeySpec::*> set) {
  HotkeySpec s;
  for (auto f : set) s.*f = true;
  return s;
}

TEST(HotkeySpecParse, TokensFlagsAndRouting) {
  using S = HotkeySpec;
  struct Case {
    // An absent text and an empty one are different inputs: absent parses as plain fn, while ""
    // gives a spec with no flag set, which counts as a global shortcut.
    std::optional<std::string> text;
    HotkeySpec spec;
    bool global;
  };
  // The text is split at '+', each token is trimmed, blank tokens are dropped and repeats
  // collapse. Names are case-sensitive, so "shift" and "Fn" end up as other_key. In these cases a
  // spec routes to the global shortcuts when it has other_key without fn, or has no flag at all:
  // "Shift+A" is global, "fn+A" is not, and neither are modifiers on their own.
  const Case cases[] = {
      {std::nullopt, flags({&S::fn}), false},
      {"fn", flags({&S::fn}), false},
      {"fn+Shift", flags({&S::fn, &S::shift}), false},
      {" fn  +  Shift ", flags({&S::fn, &S::shift}), false},
      {"fn++Shift", flags({&S::fn, &S::shift}), false},
      {"fn+Shift+fn+Shift", flags({&S::fn, &S::shift}), false},
      {"shift+a", flags({&S::other_key}), true},
      {"Fn", flags({&S::other_key}), true},
      {"CmdOrCtrl+Space", flags({&S::command, &S::other_key}), true},
      {"fn+A", flags({&S::fn, &S::other_key}), false},
      {"LeftShift+RightShift", flags({&S::left_shift, &S::right_shift}), false},
      {"Shift+Control", flags({&S::shift, &S::control}), false},
      {"Ctrl+LeftCtrl+RightControl", flags({&S::control, &S::left_control, &S::right_control}),
       false},
      {"Alt+LeftAlt+RightAlt", flags({&S::alt, &S::left_alt, &S::right_alt}), false},
      {"Meta+Command", flags({&S::command}), false},
      {"LeftMeta+LeftCmd+LeftCommand", flags({&S::left_command}), false},
      {"RightMeta+RightCmd+RightCommand", flags({&S::right_command}), false},
      {"LeftCmd", flags({&S::left_command}), false},
      {"Shift+A", flags({&S::shift, &S::other_key}), true},
      {"F5", flags({&S::other_key}), true},
      {"", HotkeySpec{}, true},
      {" + +\t", HotkeySpec{}, true},
      {"\u3000fn\u00a0", flags({&S::fn}), false},  // Unicode white space is trimmed
  };
  for (const auto& c : cases) {
    // The quotes make white space visible in a failure message, and "absent" keeps a missing text
    // apart from an empty one.
    SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : "absent");
    HotkeySpec s = parse_hotkey_spec(c.text);
    EXPECT_EQ(s, c.spec);
    EXPECT_EQ(s.is_global_shortcut(), c.global);
  }
  // Being fn alone is narrower than containing fn: an absent text qualifies, while "fn+A" does not
  // because of its extra key.
  EXPECT_TRUE(parse_hotkey_spec(std::nullopt).is_fn_alone());
  EXPECT_FALSE(parse_hotkey_spec(std::string_view("")).is_fn_alone());
  EXPECT_FALSE(parse_hotkey_spec(std::string_view("fn+A")).is_fn_alone());
}

// A matcher state over a real settings store.
class Matcher : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the store opens in an empty folder and starts
  // from the default hotkeys. The first matcher test relies on that.
  void SetUp() override { state_.model_manager = model_manager::ModelManager::open(dir_.path()); }

  // Builds an event from two-letter codes separated by spaces, the side first and the modifier
  // second: "ls rc" holds left shift and right control. Fields not covered by a code or by fn keep
  // their defaults.
  static HotkeyEvent keys(std::string_view held, bool fn) {
    HotkeyEvent e;
    e.fn_down = fn;
    for (std::string_view k : {"ls", "rs", "lc", "rc", "la", "ra", "lm", "rm"}) {
      // A substring search is enough because no code contains a space, so none can match across
      // two neighbours.
      bool down = held.find(k) != std::string_view::npos;
      if (k == "ls") e.left_shift = down;
      if (k == "rs") e.right_shift = down;
      if (k == "lc") e.left_control = down;
      if (k == "rc") e.right_control = down;
      if (k == "la") e.left_alt = down;
      if (k == "ra") e.right_alt = down;
      if (k == "lm") e.left_command = down;
      if (k == "rm") e.right_command = down;
    }
    return e;
  }

  // Declared before state_ so that it is destroyed after it: the state lets go of the store before
  // the folder is removed.
  testing::TempDir dir_;
  AppState state_;
};

TEST_F(Matcher, BestModeWithTheDefaultHotkeys) {
  struct Case {
    const char* held;
    bool fn;
    std::optional<HotkeyMode> mode;
  };
  // The defaults show through here: fn transcribes, fn with shift translates, fn with control
  // asks. Plain fn needs all modifiers up, so fn with left alt matches nothing, but a hotkey that
  // names a modifier tolerates extra ones, so fn with left shift and left alt still translates.
  const Case cases[] = {
      {"", true, HotkeyMode::Transcribe},  {"ls", true, HotkeyMode::Translate},
      {"rs", true, HotkeyMode::Translate}, {"lc", true, HotkeyMode::Ask},
      {"rc", true, HotkeyMode::Ask},       {"ls rc", true, HotkeyMode::Ask},  // tie: later mode
      {"la", true, std::nullopt},          {"", false, std::nullopt},
      {"ls", false, std::nullopt},         {"ls la", true, HotkeyMode::Translate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.held) + (c.fn ? " +fn" : ""));
    EXPECT_EQ(active_mode_for_native_event(state_, keys(c.held, c.fn)), c.mode);
  }
}

TEST_F(Matcher, CustomHotkeysSidesAndTies) {
  // The matcher reads the settings at each call, so a hotkey set here or further down takes effect
  // in the next check with no reload step.
  auto& mm = *state_.model_manager;
  mm.set_transcribe_hotkey("Shift+Control");
  mm.set_translate_hotkey("LeftShift+Alt");
  mm.set_ask_hotkey("fn+A");
  struct Case {
    const char* held;
    bool fn;
    std::optional<HotkeyMode> mode;
  };
  // A name without a side, such as Alt, accepts either key. In the "ls lc la" case Shift+Control
  // and LeftShift+Alt each have both their modifiers held, which makes the tie at 2.
  const Case cases[] = {
      {"ls lc", false, HotkeyMode::Transcribe},
      {"rs rc la ra lm", false, HotkeyMode::Transcribe},  // more keys held still match
      {"ls lc", true, std::nullopt},                      // fn on top: the modifier-only one stops
      {"rs la", false, std::nullopt},                     // LeftShift needs the left key
      {"ls ra", false, HotkeyMode::Translate},
      {"ls lc la", false, HotkeyMode::Translate},  // both score 2: the later mode wins
      {"", true, HotkeyMode::Ask},                 // fn+A matches fn alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.held) + (c.fn ? " +fn" : ""));
    EXPECT_EQ(active_mode_for_native_event(state_, keys(c.held, c.fn)), c.mode);
  }
  // fn+A beats plain fn on an equal score, whichever mode comes later.
  mm.set_transcribe_hotkey("fn+A");
  // Translate still has LeftShift+Alt from above, so with bare fn held just the other two modes
  // compete.
  mm.set_ask_hotkey("fn");
  EXPECT_EQ(active_mode_for_native_event(state_, keys("", true)), HotkeyMode::Transcribe);
  // Global-shortcut texts and the empty text never match here.
  mm.set_transcribe_hotkey("Shift+A");
  mm.set_translate_hotkey("");
  mm.set_ask_hotkey("Shift");
  EXPECT_EQ(active_mode_for_native_event(state_, keys("ls", false)), HotkeyMode::Ask);
  // An empty spec asks for no key, so with nothing held it would match trivially if the matcher
  // did not rule it out.
  EXPECT_EQ(active_mode_for_native_event(state_, keys("", false)), std::nullopt);
}

TEST(FnModifiersPayload, KeyOrderAndPairs) {
  HotkeyEvent e;
  e.right_shift = true;
  e.left_command = true;
  // The comparison is on the dumped text, so key order counts as well as values. Each unsided key
  // is true when either side is down: the right shift alone sets "shift", the left command alone
  // sets "command".
  EXPECT_EQ(util::dump_compact(fn_modifiers_payload(e)),
            R"({"shift":true,"control":false,"alt":false,"command":true,"left_shift":false,)"
            R"("right_shift":true,"left_control":false,"right_control":false,"left_alt":false,)"
            R"("right_alt":false,"left_command":true,"right_command":false})");
}

// The tap's bookkeeping: a key sequence in, verdicts and reports out.
class Tap : public ::testing::Test {
 protected:
  struct Out {
    platform::TapVerdict verdict;
    std::vector<HotkeyEvent> reports;
  };
  // Presses or releases one key, keeping the flags word as the system would.
  Out key(std::int64_t code, bool down, bool capture = false) {
    // The map outlives the call, so a test is one continuous key sequence and the order of its
    // key() calls matters. A released key stays in the map as false.
    held_[code] = down;
    std::uint64_t flags = 0;
    for (auto [c, d] : held_) {
      if (!d) continue;
      // Both sides of a modifier share one flag. Releasing one shift while the other is held
      // therefore still sends the shift flag, and only the key code tells which side moved.
      if (c == 56 || c == 60) flags |= platform::kFlagShift;
      if (c == 59 || c == 62) flags |= platform::kFlagControl;
      if (c == 58 || c == 61) flags |= platform::kFlagAlternate;
      if (c == 54 || c == 55) flags |= platform::kFlagCommand;
      if (c == 57) flags |= platform::kFlagAlphaShift;
      if (c == 63) flags |= platform::kFlagSecondaryFn;
    }
    // Only the first report_count entries of the reports belong to this event, so just those are
    // copied.
    auto d = fn_key::tap_callback(state_, {platform::kEventFlagsChanged, code, flags, 0}, capture);
    return {d.verdict, {d.reports.begin(), d.reports.begin() + d.report_count}};
  }
  // What the tap remembers between events. It must see the same sequence as held_, otherwise the
  // flags word and the remembered bits disagree.
  fn_key::TapState state_;
  std::map<std::int64_t, bool> held_;
};

using platform::TapVerdict;

TEST_F(Tap, FnAndModifiersOutsideCaptureMode) {
  auto o = key(63, true);  // fn down
  EXPECT_EQ(o.verdict, TapVerdict::Swallow);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].kind, HotkeyEventKind::FnDown);
  EXPECT_TRUE(o.reports[0].fn_down);

  o = key(60, true);  // right shift while fn is held: FnUp then FnDown, swallowed
  EXPECT_EQ(o.verdict, TapVerdict::Swallow);
  ASSERT_EQ(o.reports.size(), 2u);
  EXPECT_EQ(o.reports[0].kind, HotkeyEventKind::FnUp);
  EXPECT_EQ(o.reports[1].kind, HotkeyEventKind::FnDown);
  // The FnUp of this pair does not mean that fn was released: fn_down is still true, and the event
  // already shows the new shift key.
  EXPECT_TRUE(o.reports[0].fn_down && o.reports[0].right_shift && !o.reports[0].left_shift);

  o = key(63, false);  // fn up: FnUp with shift still held, swallowed
  EXPECT_EQ(o.verdict, TapVerdict::Swallow);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].kind, HotkeyEventKind::FnUp);
  EXPECT_FALSE(o.reports[0].fn_down);
  EXPECT_TRUE(o.reports[0].right_shift);

  o = key(60, false);  // shift up without fn: passes, reported as a modifier change
  EXPECT_EQ(o.verdict, TapVerdict::Pass);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].kind, HotkeyEventKind::ModifiersChanged);
  EXPECT_EQ(state_.modifier_bits.load(), 0);
}

TEST_F(Tap, BothShiftKeysFlipOnlyTheirOwnBit) {
  // Left shift is bit 0x01 and right shift 0x02, so the bits run 0x01, 0x03, 0x02, 0. At the
  // second press and the first release the shift flag reads the same as before, so the bits cannot
  // be derived from the flag alone.
  key(56, true);
  EXPECT_EQ(state_.modifier_bits.load(), 0x01);
  key(60, true);  // the flag already showed shift: the other side is held, so flip
  EXPECT_EQ(state_.modifier_bits.load(), 0x03);
  auto o = key(56, false);  // flag still set (right held): flip the left bit only
  EXPECT_EQ(state_.modifier_bits.load(), 0x02);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_TRUE(o.reports[0].right_shift && !o.reports[0].left_shift);
  key(60, false);
  EXPECT_EQ(state_.modifier_bits.load(), 0);
}

TEST_F(Tap, CapsLockIgnoredKeysAndOtherEvents) {
  auto o = key(57, true);
  EXPECT_EQ(o.verdict, TapVerdict::Pass);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].kind, HotkeyEventKind::ModifiersChanged);
  EXPECT_EQ(state_.modifier_bits.load(), 0x100);
  // Caps lock passed through when pressed without fn; holding fn now makes its release swallowed.
  key(63, true);
  EXPECT_EQ(key(57, false).verdict, TapVerdict::Swallow);  // while fn is held
  // Outside 54..63, a non-zero mouse button field, or another event type: unchanged, unseen.
  auto before = state_.modifier_bits.load();
  // Each event breaks one condition: key code 53 lies just below the range, the second has mouse
  // button 1, the third has type 10. All carry the shift flag, so wrongly handling one could
  // disturb the stored bits.
  for (auto e : {platform::TapEvent{12, 53, platform::kFlagShift, 0},
                 platform::TapEvent{12, 56, platform::kFlagShift, 1},
                 platform::TapEvent{10, 56, platform::kFlagShift, 0}}) {
    // Called directly because key() can only send flags-changed events with a zero button field.
    auto d = fn_key::tap_callback(state_, e, false);
    EXPECT_EQ(d.verdict, TapVerdict::Pass);
    EXPECT_EQ(d.report_count, 0);
  }
  EXPECT_EQ(state_.modifier_bits.load(), before);
}

TEST_F(Tap, CaptureModeReportsOnlyWhileFnIsHeld) {
  auto o = key(56, true, true);  // modifier without fn: passes, nothing reported
  EXPECT_EQ(o.verdict, TapVerdict::Pass);
  EXPECT_TRUE(o.reports.empty());
  // Lets go of the shift so that the fn press below starts with no modifier held.
  key(56, false, true);
  o = key(63, true, true);
  EXPECT_EQ(o.verdict, TapVerdict::Swallow);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].kind, HotkeyEventKind::FnDown);
  // With fn held, capture mode reports a modifier as one ModifiersChanged, where normal mode sends
  // an FnUp and FnDown pair.
  o = key(60, true, true);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].kind, HotkeyEventKind::ModifiersChanged);
  EXPECT_TRUE(o.reports[0].right_shift);
  o = key(63, false, true);
  EXPECT_EQ(o.verdict, TapVerdict::Swallow);
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].kind, HotkeyEventKind::FnUp);
  EXPECT_FALSE(state_.fn_reported.load());  // capture mode leaves it alone
}

// --- prompts ---

class Prompts : public ::testing::Test {
 protected:
  // Installs the virtual platform as the current one, which the frontmost-app test depends on. A
  // failed assertion here makes gtest skip the test body.
  void SetUp() override {
    mm_ = model_manager::ModelManager::open(dir_.path());
    auto p = platform::create("virtual");
    ASSERT_TRUE(p);
    platform::install(*p);
  }
  testing::TempDir dir_;
  std::shared_ptr<model_manager::ModelManager> mm_;
};

TEST_F(Prompts, BuiltInTextsAndAssembly) {
  // The sizes are byte counts, so an edit to a built-in prompt or the suffix has to be matched
  // here and in the total at the end of this test.
  EXPECT_EQ(prompts::kDefaultTranscribePrompt.size(), 1776u);
  EXPECT_EQ(prompts::kDefaultTranslatePrompt.size(), 1087u);
  EXPECT_EQ(prompts::kDefaultAskPrompt.size(), 847u);
  EXPECT_EQ(NO_THINKING_SUFFIX.size(), 142u);
  EXPECT_TRUE(prompts::kDefaultAskPrompt.ends_with("Output only the final result."));

  std::string sentence_start = "\n\nThe user's current frontmost app is \"";
  context::ActiveAppInfo notes{"Notes", "com.apple.Notes", 7};
  struct Case {
    HotkeyMode mode;
    bool aware;
    std::optional<context::ActiveAppInfo> app;
    std::string want;
  };
  std::string suffix(NO_THINKING_SUFFIX);
  std::string sentence =
      sentence_start +
      "Notes\" with bundle identifier \"com.apple.Notes\". Use this context to infer the most "
      "appropriate tone, formatting, and level of formality for the final text when helpful. Do "
      "not mention the app itself unless the user explicitly said to do so.";
  mm_->set_translate_target_language("German");
  // The app sentence needs three things: Ask mode, context awareness on, and an app with a name or
  // identifier that is not blank. Transcribe and Translate leave it out even with awareness on.
  // The no-thinking suffix comes last, after the target language or the app sentence.
  const Case cases[] = {
      {HotkeyMode::Transcribe, true, notes,
       std::string(prompts::kDefaultTranscribePrompt) + suffix},
      {HotkeyMode::Translate, true, notes,
       std::string(prompts::kDefaultTranslatePrompt) + "\n\nTarget language: German" + suffix},
      {HotkeyMode::Ask, true, notes, std::string(prompts::kDefaultAskPrompt) + sentence + suffix},
      {HotkeyMode::Ask, false, notes, std::string(prompts::kDefaultAskPrompt) + suffix},
      {HotkeyMode::Ask, true, std::nullopt, std::string(prompts::kDefaultAskPrompt) + suffix},
      {HotkeyMode::Ask, true, context::ActiveAppInfo{" \t", "  ", 1},
       std::string(prompts::kDefaultAskPrompt) + suffix},
  };
  for (const auto& c : cases) {
    // Changes this one setting and leaves the rest, so the German target set above holds for all
    // the cases.
    mm_->update([&](model_manager::AppConfig& cfg) { cfg.context_aware_enabled = c.aware; });
    EXPECT_EQ(build_prompt_for_mode(c.mode, *mm_, c.app), c.want)
        << static_cast<int>(c.mode) << c.aware;
  }
  mm_->set_translate_target_language("English");
  // 1776 bytes of prompt plus 142 of suffix make 1918; the target language adds nothing in
  // Transcribe mode.
  EXPECT_EQ(build_prompt_for_mode(HotkeyMode::Transcribe, *mm_, std::nullopt).size(), 1918u);
}

TEST_F(Prompts, ContextSentenceFallsBackToUnknownAndStoredPromptsStayAsTheyAre) {
  // One blank field becomes "Unknown" and the other is trimmed and used; the sentence is dropped
  // when both are blank, as in the test above.
  auto s = context::context_prompt_suffix({" Notes ", "", 1});
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("\"Notes\" with bundle identifier \"Unknown\""), std::string::npos);
  s = context::context_prompt_suffix({"", "com.x", 1});
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("\"Unknown\" with bundle identifier \"com.x\""), std::string::npos);

  // The stored prompt keeps its trailing newlines, and the suffix follows them directly.
  mm_->set_ask_prompt("Answer.\n\n");
  EXPECT_EQ(build_prompt_for_mode(HotkeyMode::Ask, *mm_, std::nullopt),
            "Answer.\n\n" + std::string(NO_THINKING_SUFFIX));
}

TEST_F(Prompts, FrontmostAppFromTheWorkspace) {
  // The cast is unchecked and holds only because SetUp installed the virtual platform.
  auto ws = std::static_pointer_cast<platform::VirtualWorkspace>(platform::current().workspace);
  ws->set_frontmost(platform::RunningApp{std::nullopt, "com.x", 42});
  EXPECT_EQ(context::get_frontmost_app(), (context::ActiveAppInfo{"", "com.x", 42}));
  // The byte 0xff is never valid in UTF-8, so it comes back as U+FFFD with the rest of the name
  // intact. The negative process id passes through unchanged.
  ws->set_frontmost(platform::RunningApp{"Na\xffme", std::nullopt, -3});
  EXPECT_EQ(context::get_frontmost_app(), (context::ActiveAppInfo{"Na\uFFFDme", "", -3}));
  // No frontmost app gives no value at all, unlike an app with missing fields, which gives empty
  // strings.
  ws->set_frontmost(std::nullopt);
  EXPECT_EQ(context::get_frontmost_app(), std::nullopt);
}

}  // namespace
}  // namespace quelvo
