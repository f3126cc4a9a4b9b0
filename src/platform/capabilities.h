#pragma once
// The window permissions of the shell's and the add-ons' own page operations ("window|show",
// "opener|open_url", ...): which operation each window may call, for the application's own pages
// only, and the URL scope of the opener. The program's own commands are not in these tables.
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace quelvo::platform {

// A page operation of the shell or of an add-on is named "{group}|{operation}"; every other name is
// one of the program's own commands.
bool is_page_operation(std::string_view name);

class Capabilities {
 public:
  // Allows `operation` from the windows of these exact labels.
  void grant(std::string operation, std::vector<std::string> windows);
  // The opener's allow list; "*" matches any run of characters.
  void set_url_scope(std::vector<std::string> patterns) { url_scope_ = std::move(patterns); }

  // Passes when the page is local and a grant of `key` names `window`; else the rejection
  // "Command {key} not allowed by ACL".
  Status check(std::string_view key, std::string_view window, bool local) const;
  // The rejection of any call from a page the application does not serve itself.
  static std::string not_allowed(std::string_view key);

  // Passes when `url` matches an allow pattern; else "Not allowed to open url {url}".
  Status check_url(std::string_view url) const;

 private:
  struct Grant {
    std::string operation;
    std::vector<std::string> windows;
  };
  std::vector<Grant> grants_;
  std::vector<std::string> url_scope_;
};

// Glob match with "*" as the only wildcard.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quelvo::platform
