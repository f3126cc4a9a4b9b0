// Turns a model's answer into the text the program inserts: think sections and stray think tags
// removed, lines that echo the instructions dropped, blank lines and repeated paragraphs merged,
// and blanks between CJK characters removed.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "llm_server/llm_server.h"
#include "util/text.h"

namespace quelvo::llm_server {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kThinkTagPairs = {{
    {"<think>", "</think>"},
    {"<thnk>", "</think>"},
    {"<think>", "</thnk>"},
    {"<thnk>", "</thnk>"},
}};

constexpr std::array<std::string_view, 4> kStrayTags = {"<think>", "</think>", "<thnk>", "</thnk>"};

constexpr std::array<std::string_view, 11> ECHO_LINE_PREFIXES = {
    "note:",
    "[important]",
    "core rule",
    "core rules",
    "you must not",
    "do not explain",
    "do not output any thinking process",
    "do not use <think> tags",
    "do not reason or analyze",
    "output only the final text",
    "output only the cleaned text",
};

// Ideographic full stop, fullwidth , ! ? ; :, curly quotes, lenticular, angle and corner
// brackets, em dash, ellipsis, ideographic comma, fullwidth parentheses.
constexpr std::u32string_view CJK_PUNCTUATION =
    U"\u3002\uFF0C\uFF01\uFF1F\uFF1B\uFF1A\u201C\u201D\u2018\u2019\u3010\u3011\u3008\u3009"
    U"\u300A\u300B\u300C\u300D\u300E\u300F\u2014\u2026\u3001\uFF08\uFF09";

constexpr std::pair<char32_t, char32_t> kCjkRanges[] = {
    {0x4E00, 0x9FFF}, {0x3400, 0x4DBF}, {0x20000, 0x2A6DF},
    {0xF900, 0xFAFF}, {0xFF00, 0xFFEF}, {0x3000, 0x303F},
};

// The code points of a UTF-8 text (invalid sequences read as U+FFFD).
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, n, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Finds `tag` (ASCII) in `text` from `from`, ASCII letters compared without regard to case.
std::size_t find_tag(std::string_view text, std::string_view tag, std::size_t from) {
  if (tag.empty() || text.size() < tag.size()) return std::string_view::npos;
  for (std::size_t i = from; i + tag.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < tag.size(); ++k) {
      if (ascii_lower(text[i + k]) != ascii_lower(tag[k])) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

std::string replace_all(std::string text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto at = text.find(what, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    pos = at + what.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Lines split at line feeds; a carriage return before a line feed belongs to the break, and a
// break at the very end starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string drop_echo_and_blank_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = util::trim(line);
    if (!trimmed.empty()) {
      std::string lower = util::to_lower(trimmed);
      bool echo = false;
      for (std::string_view prefix : ECHO_LINE_PREFIXES) {
        if (std::string_view(lower).starts_with(prefix)) {
          echo = true;
          break;
        }
      }
      if (!echo) kept.emplace_back(trimmed);
    } else if (!kept.empty() && !kept.back().empty()) {
      kept.emplace_back();
    }
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += kept[i];
  }
  return out;
}

// Code points of valid UTF-8 (what normalize_for_dedup writes): every byte that does not
// continue a sequence starts one.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Leading characters that two valid UTF-8 texts have in common: those that lie wholly inside
// their common byte prefix.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
  const std::size_t bytes = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
      a.begin());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes;) {
    std::size_t len = utf8_length(static_cast<unsigned char>(a[i]));
    if (i + len > bytes) break;
    ++chars;
    i += len;
  }
  return chars;
}

bool contains(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  return std::search(text.begin(), text.end(),
                     std::boyer_moore_searcher(part.begin(), part.end())) != text.end();
}

// The normalised text of the most recently kept paragraph, with what the duplicate test needs of
// it again and again while later paragraphs are dropped against it.
class KeptParagraph {
 public:
  explicit KeptParagraph(std::string normalized)
      : text_(std::move(normalized)), chars_(count_chars(text_)) {}

  // P (normalised as b) is a duplicate when both are non-empty and one contains the other with
  // the shorter longer than 11 bytes, or, neither containing the other, at least 12 characters
  // of the shorter and more than 64 per cent of them lead both. The prefix test comes first:
  // when it holds, so does the containment rule (12 characters are at least 12 bytes), so the
  // search runs only when the prefix test fails. Every search that fails ends this paragraph's
  // turn as the kept one, so each kept paragraph pays for at most one failed search, and
  // paragraphs found before are not searched for again.
  bool is_duplicate(const std::string& b) {
    const std::string& a = text_;
    if (a.empty() || b.empty()) return false;
    const std::size_t m = std::min(chars_, count_chars(b));
    if (m >= 12 && 100 * common_prefix_chars(a, b) / m > 64) return true;
    if (std::min(a.size(), b.size()) <= 11) return false;
    if (b.size() <= a.size()) {
      if (found_.contains(b)) return true;
      if (!contains(a, b)) return false;
      found_.insert(b);
      return true;
    }
    return contains(b, a);
  }

 private:
  std::string text_;
  std::size_t chars_;
  std::unordered_set<std::string> found_;  // parts of text_ found before
};

std::string drop_repeated_paragraphs(std::string_view text) {
  std::vector<std::string_view> kept;
  std::optional<KeptParagraph> last;  // of the last kept paragraph, made when needed
  std::size_t start = 0;
  for (;;) {
    auto end = text.find("\n\n", start);
    std::string_view piece = util::trim(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) {
      if (kept.empty()) {
        kept.push_back(piece);
      } else {
        if (!last) last.emplace(LlmServer::normalize_for_dedup(kept.back()));
        std::string normalized = LlmServer::normalize_for_dedup(piece);
        if (!last->is_duplicate(normalized)) {
          kept.push_back(piece);
          last.emplace(std::move(normalized));
        }
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += kept[i];
  }
  return std::string(util::trim(out));
}

}  // namespace

bool LlmServer::is_cjk_char(char32_t c) {
  for (auto [lo, hi] : kCjkRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return CJK_PUNCTUATION.find(c) != std::u32string_view::npos;
}

std::string LlmServer::strip_tagged_sections(std::string_view text, std::string_view open_tag,
                                             std::string_view close_tag) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto open = find_tag(text, open_tag, pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = open + open_tag.size();
    auto close = find_tag(text, close_tag, pos);
    if (close == std::string_view::npos) break;  // the open tag alone goes
    pos = close + close_tag.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string LlmServer::remove_cjk_spaces(std::string_view text) {
  std::u32string chars = decode(text);
  if (chars.empty()) return {};
  std::u32string out;
  out.reserve(chars.size());
  out.push_back(chars[0]);
  std::size_t i = 1;
  while (i < chars.size()) {
    if (chars[i] != U' ') {
      out.push_back(chars[i++]);
      continue;
    }
    std::size_t run_end = i;
    while (run_end < chars.size() && chars[run_end] == U' ') ++run_end;
    char32_t left = chars[i - 1];
    bool drop = run_end < chars.size() && is_cjk_char(left) && is_cjk_char(chars[run_end]);
    if (!drop) out.push_back(U' ');
    i = run_end;
  }
  return encode(out);
}

std::string LlmServer::normalize_for_dedup(std::string_view paragraph) {
  std::string out;
  for (char32_t c : decode(paragraph)) {
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
      if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c + 32));
      continue;
    }
    if (!is_alphanumeric(c) && !is_cjk_char(c)) continue;
    std::string one;
    append_utf8(one, c);
    out += util::to_lower(one);
  }
  return out;
}

std::string LlmServer::sanitize_model_output(std::string_view raw) {
  std::string text(raw);
  for (auto [open, close] : kThinkTagPairs) text = strip_tagged_sections(text, open, close);
  text = drop_echo_and_blank_lines(text);
  for (std::string_view tag : kStrayTags) text = replace_all(std::move(text), tag);
  text = std::string(util::trim(text));
  text = drop_repeated_paragraphs(text);
  text = remove_cjk_spaces(text);
  if (text.empty()) return remove_cjk_spaces(util::trim(raw));
  return text;
}

}  // namespace quelvo::llm_server
