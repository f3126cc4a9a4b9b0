/*
 * Answers whether a window may call a page operation by scanning an append-only list of grants,
 * and refuses whatever no grant covers.
 */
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
      // Both comparisons are exact; a grant lacking the window doesn't end the scan, so several
      // grants of one operation add up.
      if (g.operation == key && std::ranges::find(g.windows, window) != g.windows.end()) return {};
    }
  }
  return fail(not_allowed(key));
}

}  // namespace quelvo::platform
