#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "util/text.h"

namespace quelvo::util {
namespace {

TEST(DebugQuote, EscapesLikeTheLogsExpect) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"日本 é", "\"日本 é\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(DebugQuote, PathsShowInvalidBytesAsHex) {
  EXPECT_EQ(debug_quote_path("/tmp/a b/c.log"), "\"/tmp/a b/c.log\"");
  EXPECT_EQ(debug_quote_path(std::filesystem::path("/x/\xff")), R"("/x/\xFF")");
  EXPECT_EQ(path_text(std::filesystem::path("/x/\xff")), "/x/\xEF\xBF\xBD");
}

TEST(UnicodeText, TrimUsesWhiteSpacePropertyAndKeepsInnerText) {
  EXPECT_EQ(trim("  French \t\n"), "French");
  EXPECT_EQ(trim("\u3000\u00a0x y\u2003"), "x y");  // ideographic, no-break and em spaces
  EXPECT_EQ(trim("\u200bx"), "\u200bx");            // zero-width space is not White_Space
  EXPECT_TRUE(is_blank(" \u2028 "));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(UnicodeText, WhiteSpaceTableMatchesIcuOverEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << "U+" << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeText, ToLowerUsesTheFullLocaleFreeMapping) {
  EXPECT_EQ(to_lower("USB Mic"), "usb mic");
  // Accented, one-to-many (dotted capital I), outside the BMP (Deseret), invalid byte as U+FFFD.
  EXPECT_EQ(to_lower("\u00c9COLE \u0130 \U00010400 \xff"), "\u00e9cole i\u0307 \U00010428 \ufffd");
}

TEST(UnicodeText, Utf8ValidationAndLossyRepair) {
  EXPECT_TRUE(is_valid_utf8("ok é 日 😀"));
  for (std::string bad : {"\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace quelvo::util
