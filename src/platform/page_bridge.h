#pragma once
// What the backends' page bridges share:
// - which addresses are the application's own pages: the own scheme's one host, and in a
//   development build the development server. Both are matched by exact origin (scheme, host and
//   port), never by a prefix of the address, so "http://localhost:14200/" and
//   "http://localhost:1420.evil.test/" are not the development server "http://localhost:1420";
// - reading a page's bridge message, every field with its kind checked.
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"
#include "util/json.h"

namespace quelvo::platform {

// What a page's bridge message carries: {"cmd": text, "args": any JSON (an object of named
// arguments; absent means an empty object)} or {"cmd": text, "raw": true} for a byte payload.
// "raw" is a boolean when present; other keys are ignored.
struct PageMessage {
  std::string command;
  std::optional<util::Json> args;  // none for a byte payload
  bool operator==(const PageMessage&) const = default;
};
// The answer to a message of any other shape.
inline constexpr std::string_view kMalformedPageMessage = "malformed page message";
// The longest message text a page may send; a longer one is refused before it is parsed, since
// parsing holds the main thread and takes many times its size in memory.
inline constexpr std::size_t kMaxPageMessageBytes = 8 * 1024 * 1024;
// Reads a message from its JSON text; fails with kMalformedPageMessage, or with a text that
// names the bound for a message over kMaxPageMessageBytes.
Result<PageMessage> read_page_message(std::string_view json);

struct UrlOrigin {
  std::string scheme;            // lower case
  std::string host;              // lower case for http(s) and ws(s), as browsers compare them
  std::optional<unsigned> port;  // the scheme's default port when none is written
  bool operator==(const UrlOrigin&) const = default;
};

// The origin of an absolute hierarchical address ("scheme://host[:port]..."); none for an address
// without an authority (about:blank, data:, mailto:) or with a malformed one.
std::optional<UrlOrigin> url_origin(std::string_view url);

// Whether two addresses have the same origin; false when either has none.
bool same_origin(std::string_view a, std::string_view b);

// Whether `url` is one of the application's own pages.
bool is_own_page(std::string_view url, const std::optional<std::string>& dev_server);

// Whether a window may navigate to `url`: only to the application's own pages (and to the test
// builds' foreign origin). Everything else, a dropped link or file included, is refused.
bool may_navigate(std::string_view url, const std::optional<std::string>& dev_server,
                  const std::optional<std::string>& test_foreign_origin);

}  // namespace quelvo::platform
