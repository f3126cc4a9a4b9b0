#include "platform/capabilities.h"

#include <algorithm>

#include <fmt/format.h>

namespace quelvo::platform {

bool is_page_operation(std::string_view name) {
  return name.find('|') != std::string_view::npos;
}

void Capabilities::grant(std::string operation, std::vector<std::string> windows) {
  grants_.push_back(Grant{std::move(operation), std::move(windows)});
}

std::string Capabilities::not_allowed(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

Status Capabilities::check(std::string_view key, std::string_view window, bool local) const {
  if (local) {
    for (const auto& g : grants_) {
      if (g.operation == key && std::ranges::find(g.windows, window) != g.windows.end()) return {};
    }
  }
  return fail(not_allowed(key));
}

Status Capabilities::check_url(std::string_view url) const {
  for (const auto& pattern : url_scope_) {
    if (glob_match(pattern, url)) return {};
  }
  return fail(fmt::format("Not allowed to open url {}", url));
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace quelvo::platform
