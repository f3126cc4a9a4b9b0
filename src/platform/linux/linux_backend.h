#pragma once
// The GTK 3 + WebKitGTK 4.1 backend: registers the factory of the "linux" backend (tests and
// benchmarks that link the backend), or builds it through the module's entry point (the
// program, platform/backend_module.h).
#include <memory>

#include "platform/platform.h"
#include "util/expected.h"

namespace quelvo::platform {

void register_linux_backend();

}  // namespace quelvo::platform

// The entry point of the backend's module: the Linux platform into `out`, or why there is none
// (the display cannot be opened, the module belongs to another version of the program).
extern "C" void quelvo_create_platform(
    const char* version, quelvo::Result<std::shared_ptr<quelvo::platform::Platform>>* out);
