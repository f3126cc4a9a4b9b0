#pragma once
// The window permissions of the shell's and the add-ons' own page operations ("window|show",
// "opener|open_url", ...): which operation each window may call, for the application's own pages
// only. The program's own commands are not in these tables. (The opener applies its URL scope
// itself.)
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

  // Passes when the page is local and a grant of `key` names `window`; else the rejection
  // "Command {key} not allowed by ACL".
  Status check(std::string_view key, std::string_view window, bool local) const;
  // The rejection of any call from a page the application does not serve itself.
  static std::string not_allowed(std::string_view key);

 private:
  struct Grant {
    std::string operation;
    std::vector<std::string> windows;
  };
  std::vector<Grant> grants_;
};

}  // namespace quelvo::platform
