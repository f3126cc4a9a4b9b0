// The server for the active LLM model: the one place where a need for the server becomes a start.
#include <fmt/format.h>

#include "lib/log.h"
#include "llm_server/llm_server.h"
#include "model_manager/model_manager.h"

namespace quelvo::llm_server {

std::optional<std::filesystem::path> llm_model_path(const std::filesystem::path& base_dir,
                                                    const std::string& model_id) {
  // A model id is used as one folder name: nothing else is looked up.
  if (model_id.empty() || model_id == "." || model_id == ".." ||
      model_id.find('/') != std::string::npos || model_id.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(base_dir / "models" / "llm" / model_id, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "gguf") return it->path();
  }
  return std::nullopt;
}

Status start_active_llm_server(model_manager::ModelManager& model_manager, LlmServer& server,
                               std::string_view reason) {
  // Under the lifecycle lock, so a start already under way elsewhere finishes first and is then
  // reused instead of being replaced.
  std::lock_guard lifecycle(server.lifecycle_mutex_);
  auto active = model_manager.read([](const auto& config) { return config.active_llm_model; });
  if (!active) {
    log::info(log::kTargetApp, "Skipping LLM startup for {}: no active LLM model", reason);
    if (server.port.get() == 0) server.idle_reason.set("No active LLM model");
    return {};
  }
  if (server.model_id.get() == active) {
    if (server.ready->load(std::memory_order_acquire)) return {};
    if (server.port.get() != 0 && !server.failed_flag->load(std::memory_order_acquire)) return {};
  }
  auto path = llm_model_path(model_manager.base_dir(), *active);
  if (!path) {
    log::warn(log::kTargetApp, "Skipping LLM startup for {}: model file not found for {}", reason,
              *active);
    if (server.port.get() == 0) {
      server.idle_reason.set(fmt::format("LLM model file not found for {}", *active));
    }
    return {};
  }
  log::info(log::kTargetApp, "Starting active LLM server for {}: {}", reason, *active);
  return server.start_locked(*path, *active);
}

}  // namespace quelvo::llm_server
