/*
 * Validates, decodes, encodes, trims, lower-cases and quotes UTF-8 text. The readers share one
 * strict `decode`, which reports a bad sequence as length 0 and leaves the response to its caller:
 * stop, substitute U+FFFD or write a hex escape. Those that carry on skip a single byte and try
 * again, so they get through any input. Lower-casing text beyond ASCII takes a detour through
 * UTF-16, the form ICU works on.
 */
#include "util/text.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace quelvo::util {
namespace {

// Decodes one code point at `i`. Returns its length, or 0 for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // Plain char may be signed; a byte such as 0xC3 would then be negative and pass the `c < 0x80`
  // test as ASCII. The caller must ensure that `i` is inside `s`.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  // The smallest code point that needs this length; anything below it is an overlong form.
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // The lead byte gives its low bits and each following byte adds six: C3 A9 starts as 3 and
    // becomes (3 << 6) | 0x29 = 0xE9.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the bytes past the end are not read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // C0 AF, for example, decodes to 0x2F, below the minimum of 0x80, and is refused. `cp` has been
  // written by then, so callers must check the length before using it.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Calls `visit(bytes, code point)` for each code point of `s`; an invalid byte is visited alone
// with empty bytes and U+FFFD.
template <typename F>
void for_each_code_point(std::string_view s, F&& visit) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      // Empty bytes mark the invalid case, since a genuine U+FFFD in the text arrives with its
      // three bytes. A truncated E2 82 makes two visits, one for each byte.
      visit(std::string_view{}, U'\uFFFD');
      ++i;
    } else {
      visit(s.substr(i, n), cp);
      i += n;
    }
  }
}

void quote_into(std::string& out, std::string_view s, bool hex_invalid) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      if (hex_invalid) {
        // The hex form keeps the byte's value, so two paths that differ only in invalid bytes
        // still look different.
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      } else {
        out += "\xEF\xBF\xBD";
      }
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // A starting size, not a limit: one invalid byte grows to three.
  out.reserve(s.size());
  for_each_code_point(s, [&](std::string_view bytes, char32_t) {
    if (bytes.empty()) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](std::string_view, char32_t cp) { out.push_back(cp); });
  return out;
}

// Expects Unicode scalar values, as `decode_utf8` yields them, and checks nothing: a surrogate
// would become three bytes that `decode` refuses. U+20AC takes the three-byte branch and gives E2
// 82 AC.
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The Unicode White_Space property. The set has not changed since Unicode 6.3; a unit test
// compares it with ICU's over every code point, so that the program need not load ICU to trim.
bool is_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic spaces; U+200B, the zero-width space, lacks the
      // property and is left out.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    // Works on bytes even in UTF-8 text, because the bytes of a multi-byte character are all 0x80
    // or above.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // ASCII text returns here without calling ICU.
  if (ascii) return lower_ascii(std::string(text));
  std::u16string utf16;
  for (char32_t c : decode_utf8(text)) {
    // Code points above U+FFFF need a surrogate pair: U+10400 becomes D801 DC00.
    if (c > 0xFFFF) {
      utf16.push_back(static_cast<char16_t>(U16_LEAD(c)));
      utf16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      utf16.push_back(static_cast<char16_t>(c));
    }
  }
  // Lower-casing can lengthen text, as when U+0130 becomes `i` and a combining dot, so the buffer
  // has room for three units per input unit. If that were too little, ICU would report a failure,
  // handled below.
  std::u16string lower(utf16.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len =
      u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                   reinterpret_cast<const UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()),
                   "", &status);
  // The original bytes come back here, invalid ones included, whereas a successful conversion has
  // turned those into U+FFFD.
  if (U_FAILURE(status)) return std::string(text);
  std::u32string out;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    // Advances `i` by one unit, or by two for a surrogate pair.
    U16_NEXT(lower.data(), i, len, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return encode_utf8(out);
}

// The result is a view into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, begin, cp);
    // An invalid byte counts as content and ends the trimming.
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  // For text that is all white space the first loop has already moved `begin` to the end, and the
  // result is empty.
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t n = decode(s, start, cp);
    // The length check catches stray continuation bytes: in `a`, space, 0x80 the step back lands
    // on the space, whose length of 1 does not reach `end`, so both stay.
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  quote_into(out, text, /*hex_invalid=*/false);
  return out;
}

std::string debug_quote_path(const std::filesystem::path& path) {
  std::string out;
  quote_into(out, path.native(), /*hex_invalid=*/true);
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace quelvo::util
