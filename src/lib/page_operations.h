#pragma once
// The add-ons' page operations that the settings page calls through the page API: opening a URL,
// the restart after an update, and the Accessibility and Microphone permission checks and
// requests. The window permissions decide which page may call them.
#include <memory>

#include "lib/app_state.h"

namespace quelvo {

void add_page_operations(const AppHandle& app, const std::shared_ptr<AppState>& state);

}  // namespace quelvo
