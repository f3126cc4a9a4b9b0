/*
 * Reads the messages a page sends and decides by origin which addresses count as the program's own
 * or may be navigated to. url_origin reduces an address to scheme, host and port, same_origin
 * compares two such results, and is_own_page and may_navigate build on that comparison. An address
 * that cannot be read has no origin and so matches nothing.
 */
#include "platform/page_bridge.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/shell.h"

namespace quelvo::platform {
namespace {

// Takes each character as unsigned char, because std::tolower is undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// The special schemes are just those with a default port here: http, https, ws and wss.
bool special(std::string_view scheme) {
  return default_port(scheme).has_value();
}

}  // namespace

Result<PageMessage> read_page_message(std::string_view json) {
  // Measured before parsing, so an oversized text costs no parse; a message of exactly the limit
  // is still taken.
  if (json.size() > kMaxPageMessageBytes) {
    return fail(fmt::format("page message too large: {} bytes; at most {} bytes are taken",
                            json.size(), kMaxPageMessageBytes));
  }
  auto message = util::parse_strict(json);
  if (!message || !message->is_object()) return fail(std::string(kMalformedPageMessage));
  auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) return fail(std::string(kMalformedPageMessage));
  bool raw = false;
  // A missing "raw" means false, but one of another type makes the whole message malformed. For a
  // raw message "args" is ignored and out.args stays as constructed.
  if (auto r = message->find("raw"); r != message->end()) {
    if (!r->is_boolean()) return fail(std::string(kMalformedPageMessage));
    raw = r->get<bool>();
  }
  PageMessage out;
  out.command = cmd->get<std::string>();
  if (!raw) {
    auto args = message->find("args");
    // Missing arguments become an empty object; present ones are moved out with whatever JSON type
    // they have.
    out.args = args == message->end() ? util::Json::object() : std::move(*args);
  }
  return out;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(colon + 1);
  // Addresses without an authority, such as "mailto:" ones, have no origin here.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  UrlOrigin origin;
  origin.scheme = lower(scheme);
  // The authority ends at the path, the query or the fragment; browsers read a backslash as a
  // slash in the special schemes.
  std::string_view ends = special(origin.scheme) ? "/?#\\" : "/?#";
  std::string_view authority = rest.substr(0, rest.find_first_of(ends));
  // The user information is no part of the origin: the host follows its last '@'.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Handled apart because an IPv6 host contains colons itself: "[::1]:8080" gives host "[::1]",
  // brackets included, and port "8080".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  // Case is dropped only for the special schemes; in others, hosts that differ in case are
  // different origins.
  origin.host = special(origin.scheme) ? lower(host) : std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Refuses overflow, trailing characters such as "80a", and numbers above 65535.
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
      return std::nullopt;
    }
    origin.port = value;
  } else {
    origin.port = default_port(origin.scheme);
  }
  return origin;
}

// Two unreadable addresses are not the same origin, even when their texts are equal.
bool same_origin(std::string_view a, std::string_view b) {
  auto oa = url_origin(a);
  if (!oa) return false;
  auto ob = url_origin(b);
  return ob && *oa == *ob;
}

bool is_own_page(std::string_view url, const std::optional<std::string>& dev_server) {
  if (same_origin(url, kPageOrigin)) return true;
  // An empty dev server setting counts as none.
  return dev_server && !dev_server->empty() && same_origin(url, *dev_server);
}

// Wider than is_own_page: the test origin may be navigated to, yet it does not become an own page.
bool may_navigate(std::string_view url, const std::optional<std::string>& dev_server,
                  const std::optional<std::string>& test_foreign_origin) {
  if (is_own_page(url, dev_server)) return true;
  return test_foreign_origin && !test_foreign_origin->empty() &&
         same_origin(url, *test_foreign_origin);
}

}  // namespace quelvo::platform
