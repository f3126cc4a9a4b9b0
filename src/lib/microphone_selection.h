#pragma once
// The microphone choice from the settings page and from the status-bar menu: both end with the
// same menu and the same "microphone-device-changed" state.
#include <memory>
#include <string_view>

#include "audio/devices.h"
#include "lib/app_state.h"

namespace quelvo {

// The microphone list for the stored choice, or the list's error text.
Result<audio::AudioInputSelectionState> get_microphone_selection_snapshot(
    const model_manager::ModelManager& manager);

// Rebuilds the status-bar menu and announces the list for the stored choice; on a list error
// neither happens and the error is answered.
Result<audio::AudioInputSelectionState> sync_microphone_selection(
    const AppHandle& app, const std::shared_ptr<AppState>& state);

// The body of `set_microphone_device`: the id must be one of the current list. Everything is
// checked, the list for the new choice included, before the choice is stored, so a call that
// answers an error leaves the stored choice as it was.
Result<audio::AudioInputSelectionState> set_microphone_device(
    const AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view device_id);

// From now on, whenever the audio system says its device list may have changed (for instance
// once it has finished a slow start), the menu and the pages get the list again, on the main
// thread.
void follow_microphone_changes(const AppHandle& app, const std::shared_ptr<AppState>& state);

}  // namespace quelvo
