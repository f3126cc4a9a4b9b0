#pragma once
// The model commands (list, refresh, download, cancel, activate, delete), their events, and the
// two start-up steps that touch models: loading the active speech model and the catalogue refresh
// at launch.
#include <functional>
#include <memory>
#include <string>

#include "lib/app_state.h"
#include "model_manager/model_manager.h"

namespace quelvo::model_commands {

// Start-up: loads the saved speech model when one is set and its folder exists; a failed load
// leaves the recognizer empty (the loader logs its own lines).
void load_active_speech_model(AppState& state);

// Setup step: one catalogue refresh on a thread of its own, never joined.
void start_catalogue_refresh(std::shared_ptr<model_manager::ModelManager> manager);

// The download task: runs the download and sends "download-complete" or "download-error".
void download_task(const AppHandle& app,
                   const std::shared_ptr<model_manager::ModelManager>& manager,
                   const std::string& id);

// The activation of one model (on its own thread); sends "model-activated" and
// "debug-model-loaded", or "model-activate-error". Activations run one at a time.
void activation_thread(const AppHandle& app, const std::shared_ptr<AppState>& state,
                       const std::string& id, model_manager::ModelCategory category);

// The body of `activate_model`: the quick tests, "model-activating", then the activation thread.
Status activate_model(const AppHandle& app, const std::shared_ptr<AppState>& state,
                      const std::string& id);

// Test hook: a speech-model activation calls it with the id after its load and before it saves
// the id, on the activation thread. Tests use it to hold that window open; none is set otherwise.
void set_after_speech_load_hook(std::function<void(const std::string& id)> hook);

// The body of `delete_model`.
Status delete_model(AppState& state, const std::string& id);

}  // namespace quelvo::model_commands
