#pragma once
// The frontmost application as one query saw it.
#include <cstdint>
#include <string>

namespace quelvo::context {

struct ActiveAppInfo {
  std::string name;       // localized name; empty when it has none
  std::string bundle_id;  // bundle identifier; empty when it has none
  std::int32_t pid = 0;

  bool operator==(const ActiveAppInfo&) const = default;
};

}  // namespace quelvo::context
