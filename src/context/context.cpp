/*
 * Reads the frontmost application through the workspace and words it as a prompt sentence. A
 * platform without a workspace gives none, just as no application in front does.
 */
#include "context/context.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "util/text.h"

namespace quelvo::context {

std::optional<ActiveAppInfo> get_frontmost_app() {
  auto& workspace = platform::current().workspace;
  if (!workspace) return std::nullopt;
  auto app = workspace->frontmost_application();
  if (!app) return std::nullopt;
  // A missing name or identifier becomes an empty string, which context_prompt_suffix treats as
  // unknown.
  return ActiveAppInfo{util::utf8_lossy(app->name.value_or("")),
                       util::utf8_lossy(app->bundle_id.value_or("")), app->pid};
}

std::optional<std::string> context_prompt_suffix(const ActiveAppInfo& app) {
  std::string name(util::trim(app.name));
  std::string bundle(util::trim(app.bundle_id));
  // Tested after trimming, so a name of only spaces counts as missing; one known value is enough,
  // and the other reads "Unknown".
  if (name.empty() && bundle.empty()) return std::nullopt;
  if (name.empty()) name = "Unknown";
  if (bundle.empty()) bundle = "Unknown";
  return fmt::format(
      "\n\nThe user's current frontmost app is \"{}\" with bundle identifier \"{}\". Use this "
      "context to infer the most appropriate tone, formatting, and level of formality for the "
      "final text when helpful. Do not mention the app itself unless the user explicitly said to "
      "do so.",
      name, bundle);
}

}  // namespace quelvo::context
