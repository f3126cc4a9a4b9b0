// Insertion on the virtual desktop: the focused element of the frontmost application, the
// pasteboard with its items and change count, and the paste keystroke, on a running shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "context/context.h"
#include "paste/paste.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_shell.h"
#include "platform/virtual/virtual_text_input.h"
#include "testing/log_capture.h"
#include "util/clock.h"
#include "util/json.h"

namespace quelvo::paste {
namespace {

using platform::PasteboardItem;
using platform::VirtualElement;
// The application in front when a test begins carries this pid, as the pid=501 in the expected
// logs shows, so an element focused under it is the one an insertion finds.
constexpr std::int32_t kEditorPid = 501;

// Each test calls insertion from its own thread while the virtual shell's run loop turns on
// runner_, because part of the insertion runs as tasks on that loop. The members give the test
// direct hold of the objects the insertion uses, so it can arrange a state before the call and
// inspect it after.
class Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    util::set_clock(std::make_shared<util::RealClock>());
    platform_ = *platform::create("virtual");
    // Installing makes this platform the one seen by calls that take no platform argument, such as
    // context::get_frontmost_app().
    platform::install(platform_);
    // static_pointer_cast checks nothing at run time. These casts hold because the platform was
    // created as "virtual"; another kind would make every later use of the pointers undefined.
    shell_ = std::static_pointer_cast<platform::VirtualShell>(platform_->shell);
    input_ = std::static_pointer_cast<platform::VirtualInput>(platform_->input);
    ax_ = std::static_pointer_cast<platform::VirtualAccessibility>(platform_->accessibility);
    workspace_ = std::static_pointer_cast<platform::VirtualWorkspace>(platform_->workspace);
    pasteboard_ = std::static_pointer_cast<platform::VirtualPasteboard>(platform_->pasteboard);
    // The lock is global and outlives the fixture. One test below leaves it poisoned, and without
    // this reset a later test in the same process would have its insertions refused.
    INSERT_LOCK.poisoned = false;
    // run() keeps its thread until an exit is requested, so it gets a thread of its own. The start
    // callback reports success and the event callback ignores its argument.
    runner_ = std::thread([this] { (void)shell_->run([] { return Status{}; }, [](auto) {}); });
    // If the loop is not up in 10 s, the test body is skipped, but googletest still calls
    // TearDown, which ends and joins the thread.
    ASSERT_TRUE(shell_->wait_until_running(std::chrono::seconds(10)));
  }
  void TearDown() override {
    // A test may have joined the thread itself, and joining twice throws. A thread still joinable
    // at destruction would terminate the process, so the exit request and the join must both
    // happen here otherwise.
    if (runner_.joinable()) {
      shell_->request_exit();
      runner_.join();
    }
  }
  // Needs an element focused under kEditorPid, since the result is dereferenced unchecked. It
  // gives the element's real content, which can differ from what the element shows when a test
  // sets `shown`.
  std::string field() { return ax_->focused_element(kEditorPid)->content; }
  // Takes the application in front now as the one recorded, so the target counts as unchanged.
  // Tests about a changed target call insert_text themselves with an earlier recording.
  bool insert(const std::string& text) {
    return insert_text(platform_, text, context::get_frontmost_app());
  }

  // What the user had copied: two items with several types, and one whose types give no data.
  const std::vector<PasteboardItem> user_items_ = {
      {{"public.utf8-plain-text", "first"}, {"public.html", "<b>first</b>"}},
      {{"public.png", std::string("\x89PNG\0\x01", 6)}, {"com.app.private", "\xff\xfe"}},
      {{"com.lazy.promise", std::nullopt}},
  };

  std::shared_ptr<platform::Platform> platform_;
  std::shared_ptr<platform::VirtualShell> shell_;
  std::shared_ptr<platform::VirtualInput> input_;
  std::shared_ptr<platform::VirtualAccessibility> ax_;
  std::shared_ptr<platform::VirtualWorkspace> workspace_;
  std::shared_ptr<platform::VirtualPasteboard> pasteboard_;
  std::thread runner_;
  testing::LogCapture log_;
};

TEST_F(Paste, TextLandsAtTheSelectionWithMarkersAndThePasteboardComesBackByteForByte) {
  VirtualElement e;
  e.content = "Dear ,";
  // Offset 5 lies after "Dear " and before the comma, so inserting "Ana" must give "Dear Ana,".
  e.selection = 5;
  ax_->set_focused_element(kEditorPid, e);
  pasteboard_->put(user_items_);
  std::vector<PasteboardItem> during;
  // The handler plays the target application when the paste keystroke arrives. That is the moment
  // to look at the transient content: once insert() returns, the user's items are back.
  input_->set_paste_handler([&] {
    during = pasteboard_->snapshot();
    ax_->receive_paste(kEditorPid, *pasteboard_->read_text());
  });

  ASSERT_TRUE(insert("Ana"));
  EXPECT_EQ(field(), "Dear Ana,");
  // The comparison is exact: one item, the text first, then two marker types with empty data. By a
  // known convention the markers ask clipboard managers not to record the item.
  const std::vector<PasteboardItem> transient = {{{"public.utf8-plain-text", "Ana"},
                                                  {"org.nspasteboard.TransientType", ""},
                                                  {"org.nspasteboard.ConcealedType", ""}}};
  EXPECT_EQ(during, transient);
  auto expected = user_items_;
  expected.pop_back();  // its types held no data
  EXPECT_EQ(pasteboard_->snapshot(), expected);
  using K = platform::VirtualInput::PostedKey;
  // Command goes down, the V key goes down and up, Command goes up. The last event has flags 0
  // because the modifier is no longer held once its key is released.
  EXPECT_EQ(input_->posted_keys(),
            (std::vector<K>{
                {55, true, 0x100000}, {9, true, 0x100000}, {9, false, 0x100000}, {55, false, 0}}));
  EXPECT_TRUE(
      log_.logged("Resolved paste shortcut key 'v' to key code 9 for current keyboard layout"));
  EXPECT_TRUE(log_.logged("Post-paste verification confirmed inserted text in focused input"));
  EXPECT_TRUE(log_.logged("Inserted 3 characters via transient clipboard paste"));
  // An empty text needs nothing at all.
  EXPECT_TRUE(insert(""));
  // Still the four events of the first insertion: the empty text reported success without a
  // keystroke.
  EXPECT_EQ(input_->posted_keys().size(), 4u);
}

TEST_F(Paste, TheLayoutDecidesThePasteKey) {
  ax_->set_focused_element(kEditorPid, VirtualElement{});
  // The table is indexed by key code. Here code 9 types "k" and code 47 types "v", so a fixed code
  // 9 would send Command-K to the application.
  auto dvorak = platform::ansi_key_layout();
  dvorak[9] = u"k";
  dvorak[47] = u"v";
  input_->set_keyboard_layout(dvorak);
  ASSERT_TRUE(insert("x"));
  // Index 0 is Command going down, so index 1 is the press of the letter key.
  EXPECT_EQ(input_->posted_keys()[1].key_code, 47);
  EXPECT_EQ(field(), "x");

  // Without layout data the insertion falls back to code 9 instead of failing. The second text
  // lands after the first, hence "xy".
  input_->set_keyboard_layout(std::unexpected(platform::LayoutFailure::NoLayoutData));
  ASSERT_TRUE(insert("y"));
  EXPECT_TRUE(log_.logged("Unable to get keyboard layout data; using default V key code"));
  EXPECT_EQ(field(), "xy");
}

TEST_F(Paste, APasswordFieldIsNotTouched) {
  VirtualElement e;
  e.subrole = "AXSecureTextField";
  ax_->set_focused_element(kEditorPid, e);
  pasteboard_->put(user_items_);
  // The count is compared, not the content: writing the text and then restoring would leave
  // similar content but a changed count, so an equal count shows the pasteboard was not written at
  // all.
  auto count = pasteboard_->change_count();
  EXPECT_FALSE(insert("secret"));
  EXPECT_TRUE(log_.logged("Insert skipped: focused input is not editable"));
  EXPECT_TRUE(log_.logged("Transient clipboard insertion failed: focused input is not editable"));
  EXPECT_EQ(pasteboard_->change_count(), count);
  EXPECT_TRUE(input_->posted_keys().empty());
}

TEST_F(Paste, NewerPasteboardContentIsKeptAndAMismatchRefutesThePasteAfterTheRestore) {
  VirtualElement e;
  ax_->set_focused_element(kEditorPid, e);
  pasteboard_->put(user_items_);
  // The user copies something while the target handles the paste.
  input_->set_paste_handler([&] {
    ax_->receive_paste(kEditorPid, *pasteboard_->read_text());
    // This put comes after the target's read and changes the pasteboard with different text, so a
    // restore would destroy what the user just copied. The paste itself worked, and insert() still
    // returns true.
    pasteboard_->put({{{"public.utf8-plain-text", "newer"}}});
  });
  ASSERT_TRUE(insert("one"));
  EXPECT_TRUE(log_.logged("Skipped clipboard restore because the pasteboard changed after paste"));
  EXPECT_EQ(pasteboard_->snapshot(),
            (std::vector<PasteboardItem>{{{"public.utf8-plain-text", "newer"}}}));

  // A reliable field that shows something else refutes it; the pasteboard is restored first.
  e.shown = [](const std::string&) { return std::string("unrelated"); };
  // Setting the element again also replaces its content, so "one" from the first insertion is
  // gone. The field now shows "unrelated", 9 characters, against the 3 of "two", which are the
  // numbers in the expected log.
  ax_->set_focused_element(kEditorPid, e);
  input_->set_paste_handler([&] { ax_->receive_paste(kEditorPid, *pasteboard_->read_text()); });
  pasteboard_->put(user_items_);
  EXPECT_FALSE(insert("two"));
  EXPECT_TRUE(log_.logged(
      "Transient clipboard insertion failed: post-paste verification failed: inserted text not "
      "found in focused input (field_chars=9, inserted_chars=3)"));
  // Two items are the user's items that held data, so the restore ran even though the insertion
  // reports failure.
  EXPECT_EQ(pasteboard_->snapshot().size(), 2u);
}

TEST_F(Paste, FailuresBeforeTheKeystrokeRestoreThePasteboard) {
  ax_->set_focused_element(kEditorPid, VirtualElement{});
  struct Case {
    const char* error;
    std::function<void(bool)> arrange;
  };
  // The cases follow the order of the work: writing the text, making the event source, making the
  // key event. Each switch is turned off again before the next case, so one failure is in force at
  // a time.
  const Case cases[] = {
      {"failed to write text to NSPasteboard", [&](bool on) { pasteboard_->set_string_fails(on); }},
      {"failed to create CGEventSource", [&](bool on) { input_->set_event_source_fails(on); }},
      {"failed to create key event for key code 9",
       [&](bool on) {
         // The failure is tied to one key code: 9 fails while other codes, such as Command's, are
         // unaffected, and an empty optional lifts it.
         input_->set_key_event_fails(on ? std::optional<std::uint16_t>(9) : std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    pasteboard_->put(user_items_);
    c.arrange(true);
    EXPECT_FALSE(insert("text")) << c.error;
    c.arrange(false);
    EXPECT_TRUE(log_.logged(std::string("Transient clipboard insertion failed: ") + c.error));
    // The number tells three outcomes apart: 3 items would mean an untouched pasteboard, 1 the
    // transient text left behind, and 2 the saved items put back without the one that had no data.
    EXPECT_EQ(pasteboard_->snapshot().size(), 2u) << c.error;
    EXPECT_EQ(field(), "") << c.error;
  }
}

TEST_F(Paste, FocusedInputInspection) {
  struct Case {
    const char* name;
    VirtualElement element;
    std::optional<bool> editable_input;  // none: no information at all
    bool reliable = false;
    bool value = false;
  };
  // Starts from a default element holding "abc", which is an enabled, editable text field, and
  // lets a case change just what it is about.
  auto el = [](auto change) {
    VirtualElement e;
    e.content = "abc";
    change(e);
    return e;
  };
  // The two groups without an editable attribute show the rule for such elements: a selection
  // range together with a character count makes them an input, the range alone does not. Either
  // way their content is not reliable for verification. A disabled field is the reverse: not an
  // input, yet its value is readable and reliable.
  const Case cases[] = {
      {"text field", el([](VirtualElement&) {}), true, true, true},
      {"password", el([](VirtualElement& e) { e.subrole = "AXSecureTextField"; }), false, true,
       false},
      {"web area, editable", el([](VirtualElement& e) {
         e.role = "AXWebArea";
         e.selected_text = e.selected_range = e.char_count = false;
       }),
       true, true, true},
      {"group, not editable, range and count", el([](VirtualElement& e) {
         e.role = "AXGroup";
         e.editable = std::nullopt;
       }),
       true, false, true},
      {"group, not editable, range only", el([](VirtualElement& e) {
         e.role = "AXGroup";
         e.editable = std::nullopt;
         e.char_count = false;
       }),
       false, false, true},
      {"no role, editable with a selection", el([](VirtualElement& e) {
         e.role = std::nullopt;
         e.selected_range = e.char_count = false;
       }),
       true, true, true},
      {"disabled", el([](VirtualElement& e) { e.enabled = false; }), false, true, true},
      {"another process's panel", el([](VirtualElement& e) { e.pid = 9; }), std::nullopt},
  };
  for (const auto& c : cases) {
    ax_->set_focused_element(kEditorPid, c.element);
    auto info = get_focused_input_info(*platform_, true);
    // Presence has to match before either optional is dereferenced below. For the foreign panel
    // both are empty, and the loop goes on without looking at the other expectations.
    ASSERT_EQ(info.has_value(), c.editable_input.has_value()) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->editable_input, *c.editable_input) << c.name;
    EXPECT_EQ(info->verification_reliable, c.reliable) << c.name;
    EXPECT_EQ(info->value.has_value(), c.value) << c.name;
  }
  EXPECT_TRUE(
      log_.logged("Focused AX element does not match frontmost app: ax_pid=9 frontmost_pid=501 "
                  "frontmost_bundle='com.apple.TextEdit'"));
  EXPECT_TRUE(
      log_.logged("Focused element role=AXTextField subrole=<none> editable=true enabled=true "
                  "secure=false selected_text=true selected_text_range=true char_count=true "
                  "value_available=true verification_reliable=true => editable_input=true"));

  // Nothing focused anywhere; then Accessibility switched off.
  ax_->set_focused_element(kEditorPid, std::nullopt);
  EXPECT_FALSE(get_focused_input_info(*platform_, false));
  EXPECT_TRUE(log_.logged("AXFocusedUIElement unavailable on focused app: no-value (-25212)"));
  EXPECT_TRUE(log_.logged("Focused input info unavailable: no AXFocusedUIElement"));
  // With Accessibility off the lookup fails one step earlier, at the focused application rather
  // than at its focused element, and so with another error code.
  ax_->set_trusted(false);
  EXPECT_FALSE(get_focused_input_info(*platform_, false));
  EXPECT_TRUE(log_.logged("AXFocusedApplication unavailable: api-disabled (-25211)"));
}

TEST_F(Paste, WithoutAnyFocusedElementTheSameAppAcceptsAndAnotherAppRefutes) {
  // Recorded before the switch to Notes below, so the second call sees a target that differs from
  // the recorded one. No element is focused in this test, which leaves the unchanged application
  // as the sole evidence for the first paste.
  auto recorded = context::get_frontmost_app();
  EXPECT_TRUE(insert_text(platform_, "a", recorded));
  EXPECT_TRUE(
      log_.logged("Post-paste verification skipped: focused input unavailable before and "
                  "after paste, but focused app was unchanged"));
  workspace_->set_frontmost(platform::RunningApp{"Notes", "com.apple.Notes", 77});
  EXPECT_FALSE(insert_text(platform_, "a", recorded));
  EXPECT_TRUE(
      log_.logged("Focused app changed since recording started; attempting insertion into "
                  "current target: original='TextEdit' (com.apple.TextEdit, pid=501) "
                  "current='Notes' (com.apple.Notes, pid=77)"));
  EXPECT_TRUE(
      log_.logged("post-paste verification failed: focused input info unavailable after paste"));
}

// The target handles the paste keystroke late (a busy editor): the saved content goes back only
// once the target has read the text, so the field gets the dictation, not what the user had
// copied; and the field already held the same words, which proves nothing by itself.
TEST_F(Paste, ALateTargetGetsTheTextAndThePasteboardComesBackAfterItsRead) {
  VirtualElement e;
  e.content = "Hello world.";
  ax_->set_focused_element(kEditorPid, e);
  pasteboard_->put(user_items_);
  std::optional<std::vector<PasteboardItem>> when_read;
  input_->set_paste_handler([&] {
    auto text = pasteboard_->read_text();
    when_read = pasteboard_->snapshot();
    ax_->receive_paste(kEditorPid, *text);
  });
  // Longer than the 200 ms wait after the keystroke and shorter than the 1500 ms bound on the
  // read. A restore after the fixed wait alone would hand the target the user's old content.
  input_->set_paste_delay(std::chrono::milliseconds(600));
  ASSERT_TRUE(insert("Hello world."));
  EXPECT_EQ(field(), "Hello world.Hello world.");
  ASSERT_TRUE(when_read);
  // The snapshot was taken inside the handler, right after the read, so it shows what the
  // pasteboard held at that moment.
  EXPECT_EQ(when_read->front().front().data, "Hello world.") << "restored before the read";
  auto expected = user_items_;
  expected.pop_back();
  EXPECT_EQ(pasteboard_->snapshot(), expected);
  EXPECT_TRUE(log_.logged("Post-paste verification confirmed inserted text in focused input"));
}

// A clipboard manager that takes the pasteboard over with the pasted text (it keeps every text
// it sees, and the target then reads it there) is not the user copying something new: the
// user's content comes back all the same.
TEST_F(Paste, AManagerKeepingThePastedTextStillGetsTheUsersContentPutBack) {
  VirtualElement e;
  ax_->set_focused_element(kEditorPid, e);
  pasteboard_->put(user_items_);
  input_->set_paste_handler([&] {
    // Unlike the "newer" copy above, the content put here equals the pasted text, and that
    // equality marks it as a takeover. The manager reads through string_for_type and the target
    // through read_text, which keeps the two readers apart.
    pasteboard_->put(
        {{{"public.utf8-plain-text", *pasteboard_->string_for_type("public.utf8-plain-text")}}});
    ax_->receive_paste(kEditorPid, *pasteboard_->read_text());
  });
  ASSERT_TRUE(insert("Hello world."));
  EXPECT_EQ(field(), "Hello world.");
  EXPECT_TRUE(
      log_.logged("A clipboard manager took the pasted text over before the target read it"));
  auto expected = user_items_;
  expected.pop_back();
  EXPECT_EQ(pasteboard_->snapshot(), expected);
}

// Only a field that grew by the text, which now stands before the caret, shows this paste.
TEST_F(Paste, TheVerificationComparesTheFieldBeforeAndAfterThePaste) {
  // What the application does with the keystroke: reads the text and inserts what `as` makes of
  // it (none: inserts nothing).
  auto target = [&](std::function<std::string(std::string)> as) {
    // `as` is captured by value because it is a parameter of `target` and is gone once the lambda
    // is returned.
    return [&, as] {
      // The text is read even when nothing gets inserted, so such a case fails on the field
      // comparison and not because of a missing read.
      auto text = pasteboard_->read_text();
      if (as) ax_->receive_paste(kEditorPid, as(*text));
    };
  };
  auto same = [](std::string t) { return t; };
  struct Case {
    const char* name;
    std::string text;
    std::string content;
    std::optional<std::size_t> caret;
    std::function<std::string(std::string)> inserts;
    bool inserted;
    const char* logged;
  };
  const std::string words = "Hello world.";
  // The counts in the logs come from the fields: 12 characters plus "first" is 17, an unchanged
  // field stays at 12, and an empty one given the words twice has 24. The line-break case turns
  // "ab" with the caret at 1 into "aHelloworld.b" and is still confirmed.
  const Case cases[] = {
      {"the words arrive after the same words", words, words, std::nullopt, same, true,
       "Post-paste verification confirmed inserted text in focused input"},
      {"in the middle, by a field that drops line breaks", "Hello\nworld.", "ab", 1,
       [](std::string t) {
         std::erase(t, '\n');
         return t;
       },
       true, "Post-paste verification confirmed inserted text in focused input"},
      {"the user's old clipboard arrives after the same words", words, words, std::nullopt,
       [](std::string) { return std::string("first"); }, false,
       "inserted text not found in focused input (field_chars=17, inserted_chars=12)"},
      {"the target reads the text but pastes nothing", words, words, std::nullopt, nullptr, false,
       "inserted text not found in focused input (field_chars=12, inserted_chars=12)"},
      {"the words arrive twice", words, "", std::nullopt, [](std::string t) { return t + t; },
       false, "inserted text not found in focused input (field_chars=24, inserted_chars=12)"},
  };
  for (const auto& c : cases) {
    VirtualElement e;
    // A fresh element for each case, so that no text from the previous case counts as content
    // before the paste.
    e.content = c.content;
    e.selection = c.caret;
    ax_->set_focused_element(kEditorPid, e);
    input_->set_paste_handler(target(c.inserts));
    EXPECT_EQ(insert(c.text), c.inserted) << c.name;
    EXPECT_TRUE(log_.logged(c.logged)) << c.name;
  }
}

// A target that never reads the text within the bound did not get it, whatever its field shows,
// also where the field's content cannot refute anything.
TEST_F(Paste, ATextThatIsNeverReadDidNotArrive) {
  VirtualElement e;
  e.editable = std::nullopt;  // content that is not reliable
  ax_->set_focused_element(kEditorPid, e);
  pasteboard_->put(user_items_);
  input_->set_paste_handler([] {});
  EXPECT_FALSE(insert("lost words"));
  EXPECT_TRUE(log_.logged("The target did not read the pasted text within 1500ms"));
  EXPECT_TRUE(log_.logged(
      "Transient clipboard insertion failed: post-paste verification failed: the target never "
      "read the pasted text"));
  EXPECT_EQ(pasteboard_->snapshot().size(), 2u);
}

// An owner that does not hand over the whole pasteboard keeps it: nothing is taken from it and
// nothing is typed.
TEST_F(Paste, APasteboardThatCannotBeSavedWholeIsLeftWithItsOwner) {
  ax_->set_focused_element(kEditorPid, VirtualElement{});
  pasteboard_->put(user_items_);
  // The reason given here is quoted in parentheses in the log line expected below.
  pasteboard_->set_incomplete("the clipboard's owner did not list its types within 2 s");
  const auto before = pasteboard_->change_count();
  EXPECT_FALSE(insert("text"));
  EXPECT_TRUE(
      log_.logged("Insert skipped: the clipboard could not be saved whole (the clipboard's "
                  "owner did not list its types within 2 s); it is left with its owner"));
  EXPECT_EQ(pasteboard_->change_count(), before);
  // All three items are there, including the one without data. A save and restore would have
  // dropped that one, so this also shows that neither took place.
  EXPECT_EQ(pasteboard_->snapshot(), user_items_);
  EXPECT_TRUE(input_->posted_keys().empty());
  EXPECT_EQ(field(), "");
}

// With Quelvo in front, its settings page takes the text when one of its own fields has the
// focus; the page's answer decides.
TEST_F(Paste, QuelvosOwnFocusedFieldTakesTheTextThroughThePage) {
  platform::WindowDesc main;
  main.label = "main";
  // The script is sent to the window labelled "main", so that window has to exist first.
  ASSERT_TRUE(shell_->create_window(main));
  workspace_->set_frontmost(
      platform::RunningApp{"Quelvo", "dev.quelvo.app", static_cast<std::int32_t>(::getpid())});
  std::string evaluated;
  bool focused_field = true;
  // Both locals are captured by reference: the script can be inspected after the call, and
  // changing focused_field later changes the page's answer without setting a new one.
  shell_->set_script_answer([&](std::string_view label, std::string_view script) {
    evaluated = std::string(label) + ": " + std::string(script);
    return Result<util::Json>(util::Json(focused_field));
  });
  const auto before = pasteboard_->change_count();
  EXPECT_TRUE(insert_text(platform_, "dictated \"words\"", std::nullopt));
  EXPECT_NE(evaluated.find("main: "), std::string::npos);
  // The text is placed in the script as a quoted literal, so its own quotation marks must be
  // escaped or they would end the literal early.
  EXPECT_NE(evaluated.find(R"(const text = "dictated \"words\"";)"), std::string::npos)
      << evaluated;
  // "dictated", a space and "words" with its two quotation marks make 8 + 1 + 7 = 16 characters;
  // the escapes are not counted.
  EXPECT_TRUE(log_.logged("Inserted 16 characters into Quelvo's own focused field"));

  focused_field = false;  // nothing editable has the focus there
  EXPECT_FALSE(insert_text(platform_, "more", std::nullopt));
  EXPECT_TRUE(log_.logged("Insert skipped: Quelvo itself is the frontmost application"));
  EXPECT_EQ(pasteboard_->change_count(), before);
  EXPECT_TRUE(input_->posted_keys().empty());
}

// With Quelvo's own window in front, even with the application unchanged since the recording
// started, nothing is pasted: no keystroke, the pasteboard untouched, and the caller is told, so
// the text goes to the result panel.
TEST_F(Paste, QuelvosOwnWindowNeverReceivesThePaste) {
  const platform::RunningApp self{"Quelvo", "dev.quelvo.app",
                                  static_cast<std::int32_t>(::getpid())};
  workspace_->set_frontmost(self);
  auto recorded = context::get_frontmost_app();
  const auto before = pasteboard_->change_count();
  EXPECT_FALSE(insert_text(platform_, "dictated words", recorded));
  EXPECT_TRUE(log_.logged("Insert skipped: Quelvo itself is the frontmost application"));
  EXPECT_EQ(pasteboard_->change_count(), before);
  EXPECT_TRUE(input_->posted_keys().empty());
}

TEST_F(Paste, ABrokenLockRefusesAndTwoInsertionsRunOneAfterTheOther) {
  ax_->set_focused_element(kEditorPid, VirtualElement{});
  // Two threads start insertions with no set order, so either text may come first, and both orders
  // are accepted below.
  auto a = std::async(std::launch::async, [&] { return insert("1"); });
  auto b = std::async(std::launch::async, [&] { return insert("2"); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // Each paste is a whole Command-down .. Command-up run of four events.
  auto keys = input_->posted_keys();
  ASSERT_EQ(keys.size(), 8u);
  // The fourth event must be Command going up. Had the two runs been mixed, an event of the other
  // insertion could stand here.
  EXPECT_EQ(keys[3].key_code, 55);
  EXPECT_FALSE(keys[3].down);
  EXPECT_TRUE(field() == "12" || field() == "21");

  INSERT_LOCK.poisoned = true;
  EXPECT_FALSE(insert("3"));
  EXPECT_TRUE(log_.logged("Insert skipped because the insertion lock is poisoned"));
}

TEST_F(Paste, WhenTheSecondHalfCannotBeScheduledThePasteboardIsStillRestored) {
  ax_->set_focused_element(kEditorPid, VirtualElement{});
  pasteboard_->put(user_items_);
  // Tells the test that the keystroke has arrived. The handler does not read the text, so the
  // insertion is still unfinished when the loop is ended. A promise can be set once, which one
  // insertion respects.
  std::promise<void> pasted;
  input_->set_paste_handler([&] { pasted.set_value(); });
  // insert() blocks until its outcome is known, so it runs on another thread while this one ends
  // the loop.
  auto result = std::async(std::launch::async, [&] { return insert("late"); });
  pasted.get_future().wait();
  // The run loop ends during the 200 ms wait.
  shell_->request_exit();
  // After this join no loop is left to run the second half, and the thread is no longer joinable,
  // so TearDown leaves it alone.
  runner_.join();
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(
      log_.logged("Transient clipboard insertion failed: main-thread task result channel "
                  "closed unexpectedly"));
  EXPECT_EQ(pasteboard_->snapshot().size(), 2u);
  EXPECT_EQ(pasteboard_->string_for_type(platform::kPasteboardTypeString), "first");
}

}  // namespace
}  // namespace quelvo::paste
