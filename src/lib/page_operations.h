#pragma once
// The add-ons' page operations that the settings page calls through the page API: opening a URL,
// the update check and the download and install of an update, the restart after an update, and
// the Accessibility and Microphone permission checks and requests. The window permissions decide
// which page may call them.
#include <memory>

#include "lib/app_state.h"
#include "updater/updater.h"

namespace quelvo {

// The page event that carries the download messages of an update.
inline constexpr std::string_view kUpdaterProgressEvent = "updater-download-progress";

void add_page_operations(const AppHandle& app, const std::shared_ptr<AppState>& state,
                         updater::Settings updater_settings = updater::configured_settings());

}  // namespace quelvo
