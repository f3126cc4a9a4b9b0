#pragma once
// The application configuration fixed at build time, and the context the shell is built from.
#include <string_view>
#include <vector>

#include "app_identity/app_identity.h"
#include "platform/shell.h"

namespace quelvo {

struct AppContext {
  std::string_view product_name = kProductName;
  std::string_view version = kAppVersion;
  std::string_view identifier = kAppIdentifier;
  // The windows the shell creates by itself at start-up.
  std::vector<platform::WindowDesc> windows;
};

// Builds the context from the configuration (run on a thread with an 8 MiB stack at start-up).
AppContext build_context();

}  // namespace quelvo
