#pragma once
// The frontmost application as one query saw it, and the sentence that tells the Ask prompt
// about it.
#include <cstdint>
#include <optional>
#include <string>

namespace quelvo::context {

struct ActiveAppInfo {
  std::string name;       // localized name; empty when it has none
  std::string bundle_id;  // bundle identifier; empty when it has none
  std::int32_t pid = 0;

  bool operator==(const ActiveAppInfo&) const = default;
};

// Asks the workspace of the installed platform; none only when no application is in front.
// Nothing is cached. Callable on any thread.
std::optional<ActiveAppInfo> get_frontmost_app();

// The context sentence for the Ask prompt (with its two leading line feeds); none when the
// application is known by neither name nor bundle identifier.
std::optional<std::string> context_prompt_suffix(const ActiveAppInfo& app);

}  // namespace quelvo::context
