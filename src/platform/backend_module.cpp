#include "platform/backend_module.h"

#include <dlfcn.h>

#include <string>

#include <fmt/format.h>

#include "app_identity/app_identity.h"
#include "util/text.h"

namespace quelvo::platform {

Result<std::shared_ptr<Platform>> create_from_module(std::string_view file) {
  auto exe = XdgOs().executable_path();
  if (!exe) return fail(fmt::format("the program's folder is unknown: {}", exe.error()));
  const auto path = exe->parent_path() / file;
  const std::string shown = util::utf8_lossy(path.native());
  // RTLD_GLOBAL: the toolkit libraries the module brings are visible to the modules they load
  // in turn (input methods, GIO modules), as when they are linked into the program.
  void* lib = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (!lib) {
    const char* why = ::dlerror();
    return fail(fmt::format("its module could not be opened: {}", why ? why : shown));
  }
  auto* entry = reinterpret_cast<BackendModuleEntry>(::dlsym(lib, kBackendModuleEntry));
  if (!entry) return fail(fmt::format("{} has no function {}", shown, kBackendModuleEntry));
  Result<std::shared_ptr<Platform>> out = fail(fmt::format("{} built no platform", shown));
  entry(std::string(kAppVersion).c_str(), &out);
  return out;
}

}  // namespace quelvo::platform
