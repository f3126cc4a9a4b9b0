#include "lib/app_config.h"

#include "overlay/overlay.h"
#include "util/text.h"

namespace quelvo {

std::vector<std::string_view> main_window_operations() {
  return {
      // Showing the window, dragging it and the drag regions' maximise toggle.
      "window|show",
      "window|start_dragging",
      "window|toggle_maximize",
      // The window's own buttons recede while a dialog's scrim covers the page.
      "window|set_buttons_dimmed",
      // Event listeners.
      "event|listen",
      "event|unlisten",
      // The application's identity (the About view shows the version).
      "app|name",
      "app|version",
      "app|identifier",
      // The Debug view's copy of the log.
      "clipboard|write_text",
      // The About view's links, the restart after an update, the update flow.
      "opener|open_url",
      "process|restart",
      "updater|check",
      "updater|download_and_install",
      // The first-run flow's permission steps.
      "permissions|check_accessibility",
      "permissions|request_accessibility",
      "permissions|check_microphone",
      "permissions|request_microphone",
  };
}

platform::Capabilities window_capabilities() {
  platform::Capabilities caps;
  for (auto op : main_window_operations()) {
    caps.grant(std::string(op), {std::string(kMainWindowLabel)});
  }
  // The result panel's Copy: the web view's own clipboard interface is refused to the page.
  caps.grant("clipboard|write_text", {std::string(overlay::kResultLabel)});
  return caps;
}

std::vector<std::string> analytics_connect_origins(std::string_view host, std::string_view key) {
  if (util::trim(host).empty() || util::trim(key).empty()) return {};
  return {std::string(host)};
}

AppContext build_context() {
  AppContext context;
  platform::WindowDesc main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.size = {920, 680};
  main.min_size = platform::Size{720, 520};
  main.center = true;
  main.visible = false;  // the setup step and the page show it
  main.overlay_buttons_at = platform::Position{28, 28};
  context.windows.push_back(std::move(main));

  context.pages.name = std::string(kProductName);
  context.pages.version = std::string(kAppVersion);
  context.pages.identifier = std::string(kAppIdentifier);
  context.pages.assets = &platform::embedded_assets();
  context.pages.capabilities = window_capabilities();
  context.pages.connect_origins =
      analytics_connect_origins(QUELVO_ANALYTICS_HOST, QUELVO_ANALYTICS_KEY);
  if (std::string_view dev = QUELVO_DEV_SERVER_URL; !dev.empty()) {
    context.pages.dev_server = std::string(dev);
  }
  context.window_icon = {kWindowIconSize, kWindowIconSize, kWindowIconRgba};
  // The version constant is a valid semantic version; the identity tests hold it to that.
  if (auto version = updater::parse_version(kAppVersion)) context.package.version = *version;
  context.package.authors = QUELVO_AUTHORS;
  return context;
}

}  // namespace quelvo
