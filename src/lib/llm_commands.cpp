// The LLM commands: the polish switch and the diagnostics (server status, the polish prompt in
// force, a timed test request, and the repair that deletes the active LLM model).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "lib/commands.h"
#include "lib/llm_commands.h"
#include "llm_server/llm_server.h"
#include "log/log.h"
#include "prompts/prompts.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/thread.h"

namespace quelvo::commands {
namespace {

using llm_server::LlmServer;
using model_manager::AppConfig;
using model_manager::ModelManager;

// Workers of successive switch changes run one at a time, and each acts on the setting stored
// when it runs, so after quick changes the server runs exactly when the last setting says so.
std::mutex POLISH_SWITCH_MUTEX;

// Workers started and not yet done.
std::mutex POLISH_PENDING_MUTEX;
std::condition_variable POLISH_PENDING_CV;
// Guarded by POLISH_PENDING_MUTEX. Each increment is matched by one worker_done(), called by the
// worker itself or, when its thread could not be started, by the command.
int POLISH_PENDING = 0;

void worker_done() {
  std::lock_guard lock(POLISH_PENDING_MUTEX);
  --POLISH_PENDING;
  POLISH_PENDING_CV.notify_all();
}

// Runs on a detached thread, so it takes shared ownership of the manager and the server: both
// outlive the command that started it.
void polish_switch_worker(std::shared_ptr<ModelManager> manager,
                          std::shared_ptr<LlmServer> server) {
  // Held for the whole start or stop, so a later worker cannot act in the middle of this one.
  std::lock_guard lock(POLISH_SWITCH_MUTEX);
  // Read only once the lock is held. After a quick on then off, a first worker that gets here late
  // reads off and stops the server, and the second does the same.
  bool enabled = manager->read([](const AppConfig& c) { return c.llm_polish_enabled; });
  if (enabled) {
    if (auto st = llm_server::start_active_llm_server(*manager, *server, "LLM polish enabled");
        !st) {
      log::error(log::kTargetApp, "Failed to start LLM after enabling polish: {}", st.error());
    }
  } else {
    server->stop();
  }
  worker_done();
}

Result<util::Json> server_status(const Context& c, const Args&) {
  LlmServer& server = *c.state->llm_server;
  // Each value below is read on its own, not under one lock, so an answer given while the server
  // is starting can mix values from before and after a change.
  bool running = server.ready->load(std::memory_order_acquire);
  bool failed = server.failed_flag->load(std::memory_order_acquire);
  auto error = server.startup_error->get();
  auto model_id = server.model_id.get();
  auto port = server.port->get();
  return util::adhoc_object({{"error", optional_json(error)},
                             {"failed", failed},
                             {"model_id", optional_json(model_id)},
                             {"port", port},
                             {"running", running}});
}

Result<util::Json> polish_prompt(const Context& c, const Args&) {
  return util::adhoc_object({{"default_prompt", std::string(prompts::kDefaultTranscribePrompt)},
                             {"prompt", c.state->model_manager->get_transcribe_prompt()}});
}

Result<util::Json> test_polish_text(const Context& c, const Args& a) {
  TRY_ASSIGN(std::string text, a.text("text"));
  TRY_ASSIGN(std::string system_prompt, a.text("systemPrompt"));
  // Tested before readiness, so blank text gets an empty result even when no server is running.
  if (util::is_blank(text)) {
    return util::adhoc_object({{"duration_ms", 0}, {"original", text}, {"polished", ""}});
  }
  LlmServer& server = *c.state->llm_server;
  if (!server.ready->load(std::memory_order_acquire)) return fail("LLM server not ready");
  // A steady clock keeps the duration right when the system time is changed. Only the polish call
  // is timed, and the cast drops fractions: 1234.9 ms is reported as 1234.
  const auto started = std::chrono::steady_clock::now();
  TRY_ASSIGN(std::string polished, server.polish_text(text, system_prompt));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  return util::adhoc_object({{"duration_ms", static_cast<std::uint64_t>(ms)},
                             {"original", text},
                             {"polished", polished}});
}

Result<util::Json> repair_llm_model(const Context& c, const Args&) {
  auto& manager = *c.state->model_manager;
  auto id = manager.read([](const AppConfig& config) { return config.active_llm_model; });
  if (!id) return fail("No active LLM model");
  // Stopped first, so the server is not running on the model while it is deleted. If the delete
  // fails, its error is returned, no event is sent and the server stays stopped.
  c.state->llm_server->stop();
  TRY(manager.delete_model(*id));
  log::info(log::kTargetApp, "Repaired LLM model: deleted {}", *id);
  c.app.shell().emit("llm-model-repaired", util::adhoc_object({{"model_id", *id}}));
  return null_result();
}

}  // namespace

void wait_for_polish_switch_workers() {
  std::unique_lock lock(POLISH_PENDING_MUTEX);
  // Returns at once when the count is zero. Workers counted during the wait are waited for too.
  POLISH_PENDING_CV.wait(lock, [] { return POLISH_PENDING == 0; });
}

void add_llm_commands(Table& t) {
  t.add("set_llm_polish_enabled", [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(bool enabled, a.flag("enabled"));
    // A change that cannot be saved still takes effect for this run; the answer says so.
    auto saved = c.state->model_manager->update(
        [&](AppConfig& config) { config.llm_polish_enabled = enabled; });
    auto manager = c.state->model_manager;
    auto server = c.state->llm_server;
    {
      // Counted before the thread exists: if the worker counted itself, a waiter could see zero
      // between the spawn and the worker's first step. The block releases the mutex before
      // worker_done() may need it below.
      std::lock_guard lock(POLISH_PENDING_MUTEX);
      ++POLISH_PENDING;
    }
    if (auto st = util::spawn_detached(
            "llm-polish-switch", [manager, server] { polish_switch_worker(manager, server); });
        !st) {
      // No worker will run to lower the count, and without this wait_for_polish_switch_workers()
      // would block forever.
      worker_done();
      log::error(log::kTargetApp, "Failed to start the LLM polish switch worker: {}", st.error());
    }
    // Checked last, so a failed save is reported only after the worker was started. A failed
    // thread start is logged and does not change the answer.
    TRY(saved);
    return null_result();
  });
  t.add("get_llm_server_status", server_status);
  t.add("get_llm_polish_prompt", polish_prompt);
  t.add("test_polish_text", Runs::AsyncLlm, test_polish_text);
  t.add("repair_llm_model", Runs::AsyncLlm, repair_llm_model);
}

}  // namespace quelvo::commands
