// The URL-opener add-on: xdg-open by absolute path, the URL as its only argument.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/linux/linux_addons.h"
#include "util/process.h"
#include "util/thread.h"

namespace quelvo::platform {

Status LinuxOpener::open_url_impl(std::string_view url) {
  util::SpawnOptions options;
  options.out = util::Stdio::Null;
  auto child = util::spawn(program_, {std::string(url)}, options);
  if (!child) return fail(fmt::format("Failed to open url {}: {}", url, child.error()));
  // xdg-open may run until the handler it starts ends; it is reaped aside.
  auto owned = std::make_shared<util::Child>(std::move(*child));
  if (auto st = util::spawn_detached("url-opener", [owned] { owned->wait(); }); !st) {
    owned->wait();
  }
  return {};
}

}  // namespace quelvo::platform
