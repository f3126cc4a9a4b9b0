#pragma once
// The application configuration fixed at build time, and the context the shell is built from:
// the identity, the main window, the page assets, the window permissions, the default window
// icon and the package information.
#include <cstdint>
#include <string_view>
#include <vector>

#include "app_identity/app_identity.h"
#include "updater/updater.h"
#include "platform/capabilities.h"
#include "platform/shell.h"

namespace quelvo {

// What the packages say about the program.
struct PackageInfo {
  std::string_view name = kProductName;
  updater::Version version;
  std::string_view description = kPackageDescription;
  std::string_view package_name = kPackageName;
  // A deployment value (QUELVO_AUTHORS), also the packages' maintainer.
  std::string_view authors;
};

// The application icon at 32 x 32 pixels, decoded at build time from icons/quelvo.svg.
inline constexpr std::uint32_t kWindowIconSize = 32;
extern const std::uint8_t kWindowIconRgba[kWindowIconSize * kWindowIconSize * 4];

struct AppContext {
  std::string_view product_name = kProductName;
  std::string_view version = kAppVersion;
  std::string_view identifier = kAppIdentifier;
  // The windows the shell creates by itself at start-up.
  std::vector<platform::WindowDesc> windows;
  // What the pages get: identity, assets, the window permissions, the allowed connections.
  platform::PageContext pages;
  // The icon of every window that has none of its own.
  platform::WindowIcon window_icon;
  PackageInfo package;
};

// The window labels and the page operations the settings page uses; the permissions grant these
// to the settings window. Of the two overlay pages only the result panel gets one: the
// clipboard's write, for its Copy button.
inline constexpr std::string_view kMainWindowLabel = "main";
std::vector<std::string_view> main_window_operations();
platform::Capabilities window_capabilities();

// The analytics host that the pages may connect to: none when the build leaves the host or the
// project key empty, since such a build starts no analytics client.
std::vector<std::string> analytics_connect_origins(std::string_view host, std::string_view key);

// Builds the context from the configuration. Start-up runs it on a thread of its own with an
// 8 MiB stack and waits for it, so building the context (the asset table, the permissions) does not
// depend on the stack size of the thread that starts the program.
AppContext build_context();

}  // namespace quelvo
