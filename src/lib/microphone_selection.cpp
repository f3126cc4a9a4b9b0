#include "lib/microphone_selection.h"

#include <algorithm>

#include "lib/tray.h"
#include "log/log.h"
#include "platform/platform.h"
#include "util/text.h"

namespace quelvo {
namespace {

using audio::AudioInputSelectionState;

// The menu shows the new state and the pages hear of it.
void publish(const AppHandle& app, const AppState& state, const AudioInputSelectionState& now) {
  if (app.platform->status_bar && app.platform->status_bar->has_icon(kTrayId)) {
    rebuild_tray_menu(app, state, state.app_enabled->load());
  }
  app.shell().emit("microphone-device-changed", audio::to_json(now));
}

}  // namespace

Result<AudioInputSelectionState> get_microphone_selection_snapshot(
    const model_manager::ModelManager& manager) {
  return audio::list_input_devices(manager.get_microphone_device());
}

Result<AudioInputSelectionState> sync_microphone_selection(const AppHandle& app,
                                                           const std::shared_ptr<AppState>& state) {
  TRY_ASSIGN(auto selection, get_microphone_selection_snapshot(*state->model_manager));
  publish(app, *state, selection);
  return selection;
}

void follow_microphone_changes(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  auto host = app.platform->audio_host;
  if (!host) return;
  // The platform holds the host, which holds the handler: the handler holds the platform weakly.
  std::weak_ptr<platform::Platform> weak = app.platform;
  host->on_devices_changed([weak, state] {
    auto platform = weak.lock();
    if (!platform) return;
    platform->shell->post([weak, state] {
      auto platform = weak.lock();
      if (!platform) return;
      if (auto synced = sync_microphone_selection(AppHandle{platform}, state); !synced) {
        log::warn(log::kTargetApp, "The microphone list could not be read again: {}",
                  synced.error());
      }
    });
  });
}

Result<AudioInputSelectionState> set_microphone_device(const AppHandle& app,
                                                       const std::shared_ptr<AppState>& state,
                                                       std::string_view device_id) {
  auto& manager = *state->model_manager;
  TRY_ASSIGN(auto current, get_microphone_selection_snapshot(manager));
  if (std::ranges::none_of(current.devices, [&](const auto& d) { return d.id == device_id; })) {
    return fail("Microphone device not found");
  }
  std::optional<std::string> choice;
  if (device_id != audio::kDefaultDeviceId) {
    if (!device_id.starts_with(audio::kDeviceIdPrefix)) return fail("Invalid microphone device id");
    // Stored as the settings store keeps it: trimmed, and none for a blank name.
    auto name = util::trim(device_id.substr(audio::kDeviceIdPrefix.size()));
    if (!util::is_blank(name)) choice = std::string(name);
  }
  // The list for the new choice is what the call answers and announces; it is had before the
  // choice is stored, so a failing list leaves the stored choice unchanged.
  TRY_ASSIGN(auto next, audio::list_input_devices(choice));
  // A choice that cannot be saved still holds for this run; the answer says it was not saved.
  auto saved = manager.set_microphone_device(choice);
  publish(app, *state, next);
  TRY(saved);
  return next;
}

}  // namespace quelvo
