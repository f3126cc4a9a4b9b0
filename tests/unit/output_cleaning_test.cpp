// The cleaning of a model's answer: think sections, echo lines, blank lines, repeated paragraphs
// and blanks between CJK characters.
#include <gtest/gtest.h>

#include "llm_server/llm_server.h"

namespace quelvo::llm_server {
namespace {

// One row of the table: the name is printed when the row fails, and the cleaned text must match
// byte for byte.
struct Case {
  const char* name;
  std::string raw;
  std::string cleaned;
};

TEST(OutputCleaning, SanitizeTable) {
  // Two paragraphs next to each other count as a repeat by their common prefix or because one
  // contains the other. The first rows for this have 20 characters a side: 13 in common are 65 per
  // cent and drop the second, 12 are 60 per cent and keep both. Containment needs at least 12
  // bytes, so the 11 of "abcdefghijk" are too few. When cleaning would leave nothing, as with a
  // lone think section or a lone echo line, the raw text comes back, so a non-empty answer here
  // never turns into an empty one.
  const Case cases[] = {
      {"think section", "<think>plan the answer</think>Hello there", "Hello there"},
      {"think tags in any case", "<THINK>plan</Think>Hello", "Hello"},
      {"misspelt open tag", "<thnk>plan</think>Hello", "Hello"},
      {"misspelt close tag keeps the section", "<think>plan</thnk>Hello", "planHello"},
      {"unclosed open tag", "<think>reasoning that never ends", "reasoning that never ends"},
      {"stray close tag", "Hello</think>", "Hello"},
      {"stray tags only in lower case", "Hello</THINK>", "Hello</THINK>"},
      {"only a think section falls back to the raw text", "<think>plan</think>",
       "<think>plan</think>"},
      {"echo line", "Note: be brief\nHello", "Hello"},
      {"echo line in upper case", "NOTE: x\nHello", "Hello"},
      {"indented echo line", "  Output only the final text.\nHello", "Hello"},
      {"every prefix",
       "[IMPORTANT] a\nCore rules: b\nYou must not c\nDo not explain\n"
       "Do not output any thinking process\n"
       "Do not reason or analyze\nOutput only the cleaned text\nKept",
       "Kept"},
      // The think pass runs first and takes the tag out of this line, so its prefix never matches.
      {"think-tag echo line loses only its tag", "Do not use <think> tags\nKept",
       "Do not use tags\nKept"},
      {"notes is no echo", "Notes\nHello", "Notes\nHello"},
      {"only echo lines fall back", "Note: x", "Note: x"},
      {"blank lines merge", "First\n\n\n\nSecond", "First\n\nSecond"},
      {"leading blank lines and indentation", "\n\n    indented", "indented"},
      {"carriage returns", "First\r\n\r\n\r\nSecond\r\n", "First\n\nSecond"},
      {"a dropped echo line lets blank lines merge", "A\n\nNote: x\n\nB", "A\n\nB"},
      {"unicode white space trimmed per line", "\u00a0Hello\u3000\n\tWorld ", "Hello\nWorld"},
      {"repeated paragraph", "The meeting is at noon tomorrow.\n\nThe meeting is at noon tomorrow!",
       "The meeting is at noon tomorrow."},
      {"short repeats stay", "Yes.\n\nYes.", "Yes.\n\nYes."},
      {"only neighbours compared",
       "Alpha beta gamma delta.\n\nSomething else entirely here.\n\nAlpha beta gamma delta.",
       "Alpha beta gamma delta.\n\nSomething else entirely here.\n\nAlpha beta gamma delta."},
      {"65 per cent common prefix is a repeat", "abcdefghijklmnopqrst\n\nabcdefghijklm0000000",
       "abcdefghijklmnopqrst"},
      {"60 per cent is not", "abcdefghijklmnopqrst\n\nabcdefghijkl00000000",
       "abcdefghijklmnopqrst\n\nabcdefghijkl00000000"},
      {"contained but 11 bytes is not a repeat", "abcdefghijk\n\nabcdefghijk and more",
       "abcdefghijk\n\nabcdefghijk and more"},
      {"contained and 12 bytes is a repeat", "abcdefghijkl\n\nabcdefghijkl and more",
       "abcdefghijkl"},
      {"a contained part is a repeat each time it comes",
       "The weather by the sea is fine today.\n\nby the sea is fine\n\nby the sea is fine",
       "The weather by the sea is fine today."},
      {"a paragraph that contains the kept one is a repeat",
       "by the sea is fine\n\nThe weather by the sea is fine today.", "by the sea is fine"},
      // 13 of 20 characters in common, but only 13 of 34 bytes.
      {"the common prefix counts characters",
       "abcdefghijklm中文中文中文中\n\nabcdefghijklm测试测试测试测", "abcdefghijklm中文中文中文中"},
      // The 13th characters differ in their last byte only: 12 characters in common.
      {"a character that differs in its last byte is not common",
       "一二三四五六七八九十甲乙七丁戊己庚辛壬癸\n\n一二三四五六七八九十甲乙丄子丑寅卯辰巳午",
       "一二三四五六七八九十甲乙七丁戊己庚辛壬癸\n\n一二三四五六七八九十甲乙丄子丑寅卯辰巳午"},
      {"blank between CJK", "中文 测试", "中文测试"},
      {"run before Latin shrinks", "中文  abc", "中文 abc"},
      {"runs of spaces shrink everywhere", "hello    world", "hello world"},
      {"tab between CJK stays", "中\t文", "中\t文"},
      {"curly quotes count as CJK", "\u201Cyes\u201D \u201Cno\u201D",
       "\u201Cyes\u201D\u201Cno\u201D"},
      {"Latin before a curly quote keeps its blank", "said \u201Cno\u201D", "said \u201Cno\u201D"},
      {"think section then duplicate paragraphs",
       "<think>\nplan\n</think>\n\nThe meeting is at noon tomorrow.\n\n"
       "The meeting is at noon tomorrow.",
       "The meeting is at noon tomorrow."},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // The passes build on each other, so the rows check the whole chain: taking the tag out of "Do
    // not use <think> tags" leaves two blanks, which the later shrinking of runs makes one.
    EXPECT_EQ(LlmServer::sanitize_model_output(c.raw), c.cleaned) << c.name;
  }
}

TEST(OutputCleaning, StripTaggedSections) {
  // Both tags match in any mix of cases, and each section goes separately: a match that ran from
  // the first open tag to the last close tag would lose the b.
  EXPECT_EQ(LlmServer::strip_tagged_sections("a<THINK>x</think>b<think>y</Think>c", "<think>",
                                             "</think>"),
            "abc");
  // With no close tag only the open tag goes, so an answer that was cut off keeps its text.
  EXPECT_EQ(LlmServer::strip_tagged_sections("a<think>x", "<think>", "</think>"), "ax");
  EXPECT_EQ(LlmServer::strip_tagged_sections("中<think>文</think>字", "<think>", "</think>"),
            "中字");
}

TEST(OutputCleaning, CjkCharacters) {
  // The values sit at the edges of ranges: U+9FFF is in and U+A000 is out, U+2A6E0 is already past
  // the end. Some punctuation counts as well, such as the em dash U+2014 and the ellipsis U+2026,
  // but the en dash U+2013 does not.
  const std::pair<char32_t, bool> cases[] = {
      {U'\u4E00', true},     {U'\u9FFF', true},      {U'\uA000', false}, {U'\u3400', true},
      {U'\U00020000', true}, {U'\U0002A6E0', false}, {U'\uF900', true},  {U'\uFF01', true},
      {U'\u3000', true},     {U'\u2014', true},      {U'\u2026', true},  {U'\u2018', true},
      {U'\u2013', false},    {U'a', false},          {U',', false},      {U'\u00E9', false},
  };
  for (auto [c, cjk] : cases) {
    // The cast makes the stream print the code point as a hex number, since a char32_t cannot be
    // written to a narrow stream as it is.
    EXPECT_EQ(LlmServer::is_cjk_char(c), cjk) << std::hex << static_cast<uint32_t>(c);
  }
}

// The key for comparing paragraphs drops blanks, ASCII punctuation and the emoji, but keeps
// digits, the curly quotes, the ideographic full stop and the superscript two. In the second check
// U+0130 becomes i and a combining dot, so the result can hold more characters than the input. The
// capital sigma becomes U+03C3 even at the end of the word, not the final form U+03C2.
TEST(OutputCleaning, NormalizeForDedup) {
  EXPECT_EQ(LlmServer::normalize_for_dedup("Hello, World! 123 \u201C中文\u201D。😀 ²"),
            "helloworld123\u201C中文\u201D。²");
  // Full lower-case mapping: one character may become several.
  EXPECT_EQ(LlmServer::normalize_for_dedup("\u0130X\u03A3"), "i\u0307x\u03C3");
}

}  // namespace
}  // namespace quelvo::llm_server
