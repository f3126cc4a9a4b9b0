// The pure rules of text output: what counts as visible text, how a field's content is compared
// with the pasted text, and the decision that accepts or refutes a paste.
#include <gtest/gtest.h>

#include "lib/pipeline.h"
#include "paste/paste.h"

namespace quelvo::paste {
namespace {

TEST(VisibleText, OnlyCharactersBeyondWhiteSpaceAndZeroWidthOnesCount) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {" \t\n\r\v\f", false},
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\u0085", false},
      {"\u200B\u200C\u200D\u2060\uFEFF", false},
      {" \u200B x", true},
      {"\u200E", true},  // a direction mark is not in the list
      {".", true},
  };
  for (const auto& [text, visible] : cases) EXPECT_EQ(has_visible_text(text), visible) << text;
}

TEST(VerificationText, NormalisingDropsLineBreaksAndInvisibleMarksAndCollapsingJoinsRuns) {
  EXPECT_EQ(normalize_for_insert_verification("a\r\nb\u200B\u200C\u200D\u200E\u200F\u2060\uFEFFc"),
            "abc");
  EXPECT_EQ(normalize_for_insert_verification("a \t b"), "a \t b");
  EXPECT_EQ(collapse_whitespace("  a \t\u3000 b  "), "a b");
  EXPECT_EQ(collapse_whitespace(" \n "), "");
}

TEST(AxErrors, CodesHaveTheirNames) {
  EXPECT_EQ(ax_error_name(0), "success");
  EXPECT_EQ(ax_error_name(-25204), "cannot-complete");
  EXPECT_EQ(ax_error_name(-25211), "api-disabled");
  EXPECT_EQ(ax_error_name(-25214), "not-enough-precision");
  EXPECT_EQ(ax_error_name(-1), "unknown");
}

// Every row of the decision, in order: what the first half saw (H, S, P, and the field then),
// what the focused input shows after the paste, and the outcome.
TEST(Verification, TheDecisionTable) {
  struct Case {
    const char* name;
    std::string text;
    bool h, s, p;
    std::optional<FocusedInputInfo> before;
    std::optional<FocusedInputInfo> post;
    std::string error;  // empty: accepted
  };
  // A text field with its value, its character count and its selection (start, length).
  auto field = [](std::optional<std::string> value, bool reliable, std::int64_t count = 0,
                  std::pair<std::int64_t, std::int64_t> selection = {0, 0}) {
    return std::optional<FocusedInputInfo>(
        FocusedInputInfo{std::move(value), true, reliable, count, selection});
  };
  const std::optional<FocusedInputInfo> not_editable = FocusedInputInfo{"x", false, true};
  const auto empty = field(std::nullopt, true);
  const std::string not_found = "post-paste verification failed: inserted text not found in ";
  const Case cases[] = {
      {"1 none after, same app", "hi", false, true, false, std::nullopt, std::nullopt, ""},
      {"2 none after, editable before", "hi", true, false, false, empty, std::nullopt, ""},
      {"3 none before and after, other app", "hi", false, false, false, std::nullopt, std::nullopt,
       "post-paste verification failed: focused input info unavailable after paste"},
      {"4 focus left the field", "hi", true, false, false, empty, not_editable, ""},
      {"5 not editable, none before", "hi", false, true, false, std::nullopt, not_editable,
       "post-paste verification failed: focused input is not editable after paste"},
      {"6 no value, unreliable", "hi", false, false, false, std::nullopt,
       field(std::nullopt, false), ""},
      {"7 no value, reliable, editable before", "hi", true, false, false, empty,
       field(std::nullopt, true), ""},
      {"8 no value, reliable, none before", "hi", false, true, false, std::nullopt,
       field(std::nullopt, true),
       "post-paste verification failed: focused input content unavailable after paste"},
      {"9 at the caret", "hello", true, false, false, field(std::nullopt, true, 10, {4, 0}),
       field("say hello there", true, 15, {9, 0}), ""},
      {"9 over the selection", "new", true, false, false, field(std::nullopt, true, 11, {3, 3}),
       field("an new word", true, 11, {6, 0}), ""},
      {"9 empty text", "", false, false, false, std::nullopt, field("x", true, 1, {1, 0}), ""},
      {"9 normalised", "a\nb", true, false, false, field(std::nullopt, true, 2, {1, 0}),
       field("xaby", true, 4, {3, 0}), ""},
      {"9 collapsed", "a  b", true, false, false, empty, field("a b", true, 3, {3, 0}), ""},
      {"9 only invisible", "\u200B", true, false, false, empty, field("x", true, 1, {1, 0}), ""},
      {"10 case counts", "hello world", true, false, false, empty,
       field("Hello world", true, 11, {11, 0}),
       not_found + "focused input (field_chars=11, inserted_chars=11)"},
      {"10 counts characters", "\u00e9t\u00e9", true, false, false, empty,
       field("ete!", true, 4, {4, 0}),
       not_found + "focused input (field_chars=4, inserted_chars=3)"},
      {"10 the words stood there already", "hello", true, false, false,
       field(std::nullopt, true, 5, {5, 0}), field("hello", true, 5, {5, 0}),
       not_found + "focused input (field_chars=5, inserted_chars=5)"},
      {"10 something else after the same words", "hello", true, false, false,
       field(std::nullopt, true, 5, {5, 0}), field("hellocopied", true, 11, {11, 0}),
       not_found + "focused input (field_chars=11, inserted_chars=5)"},
      {"10 the field before is unknown", "hello", false, true, false, std::nullopt,
       field("hello", true, 5, {5, 0}),
       not_found + "focused input (field_chars=5, inserted_chars=5)"},
      {"11 unreliable mismatch", "hello", true, false, true, field(std::nullopt, false),
       field("other", false), ""},
  };
  for (const auto& c : cases) {
    PendingTransientPaste pending;
    pending.had_focused_input = c.h;
    pending.same_app_without_input = c.s;
    pending.precheck_unreliable = c.p;
    pending.before = c.before;
    auto r = verify_insertion(c.text, pending, c.post);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quelvo::paste
