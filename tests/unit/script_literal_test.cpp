// Texts going into the overlay pages' scripts as string literals.
#include <gtest/gtest.h>

#include "overlay/overlay.h"
#include "util/json.h"

namespace quelvo::overlay {
namespace {

TEST(ScriptLiteral, AnyTextBecomesOneStringLiteralThatReadsBackExactly) {
  struct Case {
    std::string text, literal;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(it's "quoted")", R"("it's \"quoted\"")"},
      {R"(back\slash\)", R"("back\\slash\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {std::string("nul\0bell\x07\x1f\x7f", 11), R"("nul\u0000bell\u0007\u001f\u007f")"},
      {"emoji 😀👍🏽", "\"emoji 😀👍🏽\""},
      {"עברית مرحبا", "\"עברית مرحبا\""},
      {"</script><b>&amp;", "\"</script><b>&amp;\""},
      {"'); alert(1); ('", R"("'); alert(1); ('")"},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},  // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) {
    auto literal = js_string_literal(c.text);
    EXPECT_EQ(literal, c.literal) << c.text;
    // A JSON reader gets the text back (with U+FFFD for the byte that was not UTF-8).
    auto back = util::parse_strict(literal);
    ASSERT_TRUE(back) << literal;
    if (c.text.find('\xff') == std::string::npos) {
      EXPECT_EQ(back->get<std::string>(), c.text);
    }
  }
}

}  // namespace
}  // namespace quelvo::overlay
