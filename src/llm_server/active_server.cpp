// The server for the active LLM model: the one place where a need for the server becomes a start.
#include <fmt/format.h>

#include "llm_server/llm_server.h"
#include "log/log.h"
#include "model_manager/gguf_header.h"
#include "model_manager/model_manager.h"
#include "util/clock.h"

namespace quelvo::llm_server {

Status start_active_llm_server(model_manager::ModelManager& model_manager, LlmServer& server,
                               std::string_view reason, AfterFailedStart after_failure) {
  // Under the lifecycle lock, so a start already under way elsewhere finishes first and is then
  // reused instead of being replaced.
  std::lock_guard lifecycle(server.lifecycle_mutex_);
  auto active = model_manager.read([](const auto& config) { return config.active_llm_model; });
  if (!active) {
    log::info(log::kTargetApp, "Skipping LLM startup for {}: no active LLM model", reason);
    if (server.port->get() == 0) server.idle_reason.set("No active LLM model");
    return {};
  }
  if (server.model_id.get() == active) {
    if (server.ready->load(std::memory_order_acquire)) return {};
    if (server.port->get() != 0 && !server.failed_flag->load(std::memory_order_acquire)) return {};
  }
  auto path = model_manager.get_llm_model_path(*active);
  if (!path) {
    log::warn(log::kTargetApp, "Skipping LLM startup for {}: model file not found for {}", reason,
              *active);
    if (server.port->get() == 0) {
      server.idle_reason.set(fmt::format("LLM model file not found for {}", *active));
    }
    return {};
  }
  if (after_failure == AfterFailedStart::Wait) {
    // A start that failed for this very file stands for a while: starting it for every
    // dictation would make each one wait for the same failure.
    auto failed = server.failed_start->get();
    if (failed && failed->model_id == *active && failed->model_path == *path &&
        failed->file_identity == file_identity(*path) &&
        util::clock().now() - failed->at < kFailedStartBackoff) {
      log::info(log::kTargetApp,
                "Not starting the LLM server for {} again: its start for {} failed: {}", reason,
                *active, failed->reason);
      if (!(server.model_id.get() == active &&
            server.failed_flag->load(std::memory_order_acquire))) {
        server.stop_locked();
        server.model_id.set(*active);
        server.startup_error->set(failed->reason);
        server.failed_flag->store(true, std::memory_order_release);
      }
      return {};
    }
  }
  // A model whose header says it cannot chat is not started: it is recorded as a failed start
  // with the reason, as a model the server could not load is.
  if (auto refusal = model_manager::chat_refusal(*path)) {
    log::warn(log::kTargetApp, "Not starting the LLM server for {}: {}", *active, *refusal);
    server.stop_locked();
    server.model_id.set(*active);
    server.startup_error->set(*refusal);
    server.failed_flag->store(true, std::memory_order_release);
    server.idle_reason.set(*refusal);
    return fail(*refusal);
  }
  log::info(log::kTargetApp, "Starting active LLM server for {}: {}", reason, *active);
  return server.start_locked(*path, *active);
}

}  // namespace quelvo::llm_server
