#pragma once
// Text helpers: UTF-8 checks, Unicode white-space trimming, and the debug-quoted form that log
// lines use for texts and paths (`"a\"b\n"`).
#include <filesystem>
#include <string>
#include <string_view>

namespace quelvo::util {

bool is_valid_utf8(std::string_view text);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string utf8_lossy(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string lower_ascii(std::string text);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim(std::string_view text);
inline bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// The code points of UTF-8 text (an invalid byte becomes U+FFFD), and back.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
// The full Unicode lower-case mapping, independent of the locale (one character may become
// several); the text unchanged when ICU cannot be loaded.
std::string to_lower(std::string_view text);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The number of Unicode scalar values.
inline std::size_t char_count(std::string_view text) {
  return decode_utf8(text).size();
}

// A text in double quotes with backslash escapes: \" \\ \n \r \t \0, other control characters
// as \u{hex}; every other character unchanged.
std::string debug_quote(std::string_view text);

// A path in the same quoted form; bytes that are not UTF-8 are written as \xNN.
std::string debug_quote_path(const std::filesystem::path& path);

// A path as text for the pages: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quelvo::util
