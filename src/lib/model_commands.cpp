#include "lib/model_commands.h"
#include "llm_server/llm_server.h"

#include <mutex>

#include <fmt/format.h>

#include "lib/commands.h"
#include "log/log.h"
#include "model_manager/gguf_header.h"
#include "util/thread.h"

namespace quelvo::model_commands {
namespace {

using model_manager::ModelCategory;
using model_manager::ModelInfo;
using model_manager::ModelStatus;
using util::Json;

constexpr std::string_view kRetainedText =
    "This local model is no longer available in the online catalog, so it cannot be activated "
    "again. Delete it if you no longer need it.";

constexpr std::string_view kLoadingText = "A model is loading. Try again when it has finished.";
constexpr std::string_view kBusyText =
    "The speech model is transcribing. Try again when it has finished.";

// Activations run one after another, so that the loaded speech model and the saved active id
// always name the same model. Taken before any other lock and held for a whole activation.
std::mutex ACTIVATION_LOCK;

std::mutex AFTER_SPEECH_LOAD_HOOK_LOCK;
std::function<void(const std::string&)> AFTER_SPEECH_LOAD_HOOK;

void after_speech_load(const std::string& id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(AFTER_SPEECH_LOAD_HOOK_LOCK);
    hook = AFTER_SPEECH_LOAD_HOOK;
  }
  if (hook) hook(id);
}

Status activate_speech_model(AppState& state, const std::string& id) {
  auto dir = state.model_manager->get_model_dir(id);
  if (!dir) return fail("Model directory not found");
  Status loaded;
  {
    auto recognizer = state.recognizer->lock();
    loaded = recognizer->load_model(id, *dir);
  }
  if (!loaded) return fail(fmt::format("Failed to load STT model: {}", loaded.error()));
  after_speech_load(id);
  // The model serves this run even when the choice cannot be saved; the answer says it was not.
  return state.model_manager->set_active_stt_model(id);
}

Status activate_llm_model(AppState& state, const std::string& id) {
  auto& mm = *state.model_manager;
  // A missing or half-written model file is reported instead of announcing a model that cannot
  // run; the saved active id stays as it was.
  const auto path = mm.get_llm_model_path(id);
  if (!path || !mm.is_model_complete(id, ModelCategory::Llm)) {
    return fail("Model file not found or incomplete");
  }
  // A model that cannot chat (an embedding model, a vision projector) is refused here, by its
  // header, instead of being announced and then failing every request.
  if (auto refusal = model_manager::chat_refusal(*path)) return fail(*refusal);
  // The model serves this run even when the choice cannot be saved; the answer says it was not.
  const Status saved = mm.set_active_llm_model(id);
  const bool polish =
      mm.read([](const model_manager::AppConfig& c) { return c.llm_polish_enabled; });
  if (polish) {
    if (auto st =
            llm_server::start_active_llm_server(mm, *state.llm_server, "LLM model activation");
        !st) {
      return fail(fmt::format("Failed to start LLM server: {}", st.error()));
    }
  } else {
    state.llm_server->stop();
  }
  return saved;
}

}  // namespace

void set_after_speech_load_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(AFTER_SPEECH_LOAD_HOOK_LOCK);
  AFTER_SPEECH_LOAD_HOOK = std::move(hook);
}

void load_active_speech_model(AppState& state) {
  auto active = state.model_manager->read(
      [](const model_manager::AppConfig& c) { return c.active_stt_model; });
  if (!active) return;
  auto dir = state.model_manager->get_model_dir(*active);
  if (!dir) return;
  (void)state.recognizer->lock()->load_model(*active, *dir);
}

void start_catalogue_refresh(std::shared_ptr<model_manager::ModelManager> manager) {
  (void)util::spawn_detached("catalogue-refresh", [manager = std::move(manager)]() mutable {
    manager->refresh_registry_blocking();
    manager.reset();
  });
}

void download_task(const AppHandle& app,
                   const std::shared_ptr<model_manager::ModelManager>& manager,
                   const std::string& id) {
  auto progress = [&app](const model_manager::DownloadProgress& p) {
    app.shell().emit("download-progress", model_manager::to_json(p));
  };
  if (auto st = manager->download_model(id, progress); st) {
    app.shell().emit("download-complete", Json(id));
  } else {
    // The window shows the text for a moment; the log keeps it.
    if (st.error() == "Download cancelled") {
      log::info(model_manager::kTarget, "Download of {} cancelled", id);
    } else {
      log::error(model_manager::kTarget, "Download of {} failed: {}", id, st.error());
    }
    Json payload = Json::object();
    payload["error"] = st.error();
    payload["model_id"] = id;
    app.shell().emit("download-error", payload);
  }
}

void activation_thread(const AppHandle& app, const std::shared_ptr<AppState>& state,
                       const std::string& id, ModelCategory category) {
  std::lock_guard serial(ACTIVATION_LOCK);
  Status st = category == ModelCategory::Llm ? activate_llm_model(*state, id)
                                             : activate_speech_model(*state, id);
  if (st) {
    auto payload =
        util::adhoc_object({{"category", model_manager::lower_name(category)}, {"model_id", id}});
    app.shell().emit("model-activated", payload);
    app.shell().emit("debug-model-loaded", payload);
  } else {
    log::error(log::kTargetApp, "Failed to activate model {}: {}", id, st.error());
    app.shell().emit("model-activate-error",
                     util::adhoc_object({{"error", st.error()}, {"model_id", id}}));
  }
}

Status activate_model(const AppHandle& app, const std::shared_ptr<AppState>& state,
                      const std::string& id) {
  std::optional<ModelInfo> entry;
  for (auto& m : state->model_manager->list_models()) {
    if (m.id == id) {
      entry = std::move(m);
      break;
    }
  }
  if (!entry) return fail("Model not found");
  if (entry->status == ModelStatus::Retained) return fail(std::string(kRetainedText));
  app.shell().emit("model-activating", Json(id));
  const ModelCategory category = entry->category;
  auto started = util::spawn_detached("model-activation", [app, state, id, category] {
    activation_thread(app, state, id, category);
  });
  if (!started)
    return fail(fmt::format("Failed to start the model activation: {}", started.error()));
  return {};
}

Status delete_model(AppState& state, const std::string& id) {
  // Only the speech model the recognizer has loaded, or is loading, is its business; any other
  // model is deleted without it. This runs on the main thread, which never waits for a model
  // load or a decode: while the recognizer is busy with that model the delete is refused, and
  // nothing is touched.
  if (state.speech_model_resident->get() == id) {
    auto recognizer = state.recognizer->try_lock();
    if (!recognizer) {
      return fail(std::string(state.speech_model_loading->load() ? kLoadingText : kBusyText));
    }
    if ((*recognizer)->current_model() == id) (*recognizer)->unload();
  }
  // Deleting the model the LLM server runs stops the server first.
  if (state.llm_server->model_id.get() == id) state.llm_server->stop();
  return state.model_manager->delete_model(id);
}

}  // namespace quelvo::model_commands

namespace quelvo::commands {

void add_model_commands(Table& t) {
  t.add("get_models", [](const Context& c, const Args&) -> Result<util::Json> {
    return model_manager::to_json(c.state->model_manager->list_models());
  });
  t.add("refresh_models", Runs::Async, [](const Context& c, const Args&) -> Result<util::Json> {
    (void)c.state->model_manager->refresh_registry(model_manager::RefreshMode::Command);
    return null_result();
  });
  t.add("download_model", Runs::Async, [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(std::string id, a.text("modelId"));
    // Each download runs on a thread of its own, so a long download holds no worker.
    auto app = c.app;
    auto manager = c.state->model_manager;
    auto started = util::spawn_detached(
        "model-download", [app, manager, id] { model_commands::download_task(app, manager, id); });
    if (!started) {
      app.shell().emit("download-error", [&] {
        util::Json p = util::Json::object();
        p["error"] = fmt::format("Failed to start the download: {}", started.error());
        p["model_id"] = id;
        return p;
      }());
    }
    return null_result();
  });
  t.add("cancel_download", [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(std::string id, a.text("modelId"));
    c.state->model_manager->cancel_download(id);
    return null_result();
  });
  t.add("activate_model", [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(std::string id, a.text("modelId"));
    TRY(model_commands::activate_model(c.app, c.state, id));
    return null_result();
  });
  t.add("delete_model", [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(std::string id, a.text("modelId"));
    TRY(model_commands::delete_model(*c.state, id));
    return null_result();
  });
}

}  // namespace quelvo::commands
