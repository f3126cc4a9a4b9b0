#pragma once
// Backends built as modules of their own (the Linux one): the program opens the module from its
// own folder only when that backend is chosen, so a start on another backend maps none of the
// module's libraries.
#include <memory>
#include <string_view>

#include "platform/platform.h"
#include "util/expected.h"

namespace quelvo::platform {

// The one C function a backend module exports, under this name: it builds the backend's
// platform into `out`. `version` is the program's; a module of another version refuses, since
// the module and the program share their types.
inline constexpr const char* kBackendModuleEntry = "quelvo_create_platform";
using BackendModuleEntry = void (*)(const char* version, Result<std::shared_ptr<Platform>>* out);

// Opens the module `file` from the executable's folder (/proc/self/exe; never the search path
// or the working folder) and builds its platform. The module stays loaded for the rest of the
// process. Fails with what dlerror() says when the module cannot be opened.
Result<std::shared_ptr<Platform>> create_from_module(std::string_view file);

}  // namespace quelvo::platform
