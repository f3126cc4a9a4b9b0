// The server controller: start, stop and release, and the readiness watch that each start
// launches.
#include "llm_server/llm_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "llm_server/http.h"
#include "llm_server/listener.h"
#include "llm_server/server_process.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/thread.h"

namespace quelvo::llm_server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServerName = "llama-server";
constexpr std::string_view kServerNameDarwin = "llama-server-aarch64-apple-darwin";

constexpr int kHealthTries = 60;
constexpr auto kHealthInterval = 500ms;
constexpr auto kProbeTimeout = 2000ms;
constexpr auto kWaitPoll = 100ms;
// How long the exit diagnosis waits for the drained standard error to reach its end.
constexpr auto kStderrEndWait = 1000ms;
// How often one start runs its server again after it was found hung.
constexpr int kHungRestarts = 1;

constexpr std::string_view kCorruptedMarker = "corrupted or incomplete";
// What the server writes when none of its CPU backends (libraries beside it, one per processor
// variant) could be loaded: the model is then never read, so the file is not to blame. The server
// does not say why a library did not load, so the diagnosis looks at what lies beside it.
constexpr std::string_view kNoBackendMarker = "no backends are loaded";
constexpr std::string_view kCpuBackendPrefix = "libggml-cpu-";
constexpr std::string_view kFailedLoadMarker = "failed to load model";
// What the server writes before it exits when its port is taken.
constexpr std::string_view kPortTakenMarker = "couldn't bind HTTP server socket";
// How often one start runs the server again on another port after it found its port taken.
constexpr int kPortTakenRestarts = 3;

// What a server process is run with, whatever its port.
struct ServerLaunch {
  std::filesystem::path exe;
  std::filesystem::path model_path;
  std::filesystem::path binaries_dir;
};

Result<ServerProcessPtr> launch_server(const ServerLaunch& launch, std::uint16_t port,
                                       std::uint64_t generation) {
  log::info(kTarget, "Starting llama-server on port {} with model {}", port,
            util::debug_quote_path(launch.model_path));
  // A fresh key for every process, which the process object keeps and removes when it goes.
  auto key = ServerKey::create();
  if (!key) return fail(key.error());
  auto built =
      build_launch(launch.exe, launch.model_path, port, (*key)->file(), launch.binaries_dir);
  return spawn_server(built, generation, std::move(*key));
}

// What the health-check thread holds: its own handles, never the record itself.
struct Watch {
  std::shared_ptr<util::Mutex<ServerProcessPtr>> child;
  std::shared_ptr<std::atomic<bool>> ready;
  std::shared_ptr<std::atomic<bool>> failed_flag;
  std::shared_ptr<util::Mutex<std::optional<std::string>>> startup_error;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_counter;
  std::shared_ptr<util::Mutex<std::uint16_t>> port_slot;
  std::function<Result<std::uint16_t>()> port_probe;
  ServerLaunch launch;
  std::uint64_t generation;
  std::uint16_t port;  // the current process's
  std::string model_id;
  std::shared_ptr<util::Mutex<std::optional<FailedStart>>> failed_start;
  std::chrono::milliseconds probe_interval;
  std::chrono::milliseconds probe_limit;
  std::shared_ptr<ProbeCounts> probe_counts;
  int restarts_left = kPortTakenRestarts;
  int hung_restarts_left = kHungRestarts;

  bool cancelled() const {
    return generation_counter->load(std::memory_order_acquire) != generation;
  }
  // The slot still holds this start's process (checked with `child` locked).
  bool owns(const ServerProcessPtr& slot) const {
    return slot && slot->generation() == generation && !cancelled();
  }
};

// The number of CPU backend libraries in `dir`.
int cpu_backends_in(const std::filesystem::path& dir) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kCpuBackendPrefix) && name.ends_with(".so")) ++n;
  }
  return n;
}

std::string diagnose(const std::string& err, const util::ExitStatus& status,
                     const std::filesystem::path& server_dir) {
  if (err.find(kNoBackendMarker) != std::string::npos) {
    const int found = cpu_backends_in(server_dir);
    if (found == 0) {
      return fmt::format("The LLM server found no CPU backend: there is no {}*.so beside it in {}.",
                         kCpuBackendPrefix, util::debug_quote_path(server_dir));
    }
    return fmt::format(
        "The LLM server could not load a CPU backend: none of the {} {}*.so beside it in {} "
        "loads on this processor.",
        found, kCpuBackendPrefix, util::debug_quote_path(server_dir));
  }
  if (err.find(kCorruptedMarker) != std::string::npos) {
    return "Model file is corrupted or incomplete. Please delete and re-download.";
  }
  if (err.find(kFailedLoadMarker) != std::string::npos) {
    return "Failed to load model. The file may be corrupted.";
  }
  return fmt::format("llama-server exited with {}", status.describe());
}

// Records the failure of the start (with `child` locked): the message, no longer ready, the
// failed flag, an empty slot. `remembered`: the start never served, so a dictation does not try
// the same file again for a while.
void record_failure(const Watch& w, ServerProcessPtr& slot, std::string message, bool remembered) {
  if (remembered) {
    w.failed_start->set(FailedStart{w.model_id, w.launch.model_path,
                                    file_identity(w.launch.model_path), util::clock().now(),
                                    message});
  }
  w.startup_error->set(std::move(message));
  w.ready->store(false, std::memory_order_release);
  w.failed_flag->store(true, std::memory_order_release);
  slot.reset();
}

// Runs the exit diagnosis with `child` locked and records the failure (the exit query has
// already reaped the process).
void record_exit(const Watch& w, ServerProcessPtr& slot, const util::ExitStatus& status,
                 bool before_ready) {
  std::string err = slot->stderr_tail().text_after_end(kStderrEndWait);
  if (!util::is_valid_utf8(err)) err.clear();
  std::string message = diagnose(err, status, w.launch.exe.parent_path());
  log::error(kTarget, "llama-server process exited: {} | stderr: {}", message, err);
  record_failure(w, slot, std::move(message), before_ready);
}

// The port is chosen before the server binds it and nothing holds it meanwhile, so another
// process can take it first; the server then exits at once. Such a server is started again on a
// newly chosen port, a few times at most. Runs with `child` locked (the exit query has reaped
// the process); true when a new process of this start fills the slot.
bool restart_if_port_taken(Watch& w, ServerProcessPtr& slot) {
  if (w.restarts_left == 0) return false;
  if (slot->stderr_tail().text_after_end(kStderrEndWait).find(kPortTakenMarker) ==
      std::string::npos) {
    return false;
  }
  auto port = w.port_probe();
  if (!port) return false;
  log::warn(kTarget, "Port {} was taken before llama-server could listen on it", w.port);
  auto spawned = launch_server(w.launch, *port, w.generation);
  if (!spawned) {
    log::error(kTarget, "Failed to start llama-server: {}", spawned.error());
    return false;
  }
  --w.restarts_left;
  slot = std::move(*spawned);
  w.port = *port;
  // Not ready before the port moves, so nobody takes the new port for a ready server.
  w.ready->store(false, std::memory_order_release);
  w.port_slot->set(*port);
  return true;
}

// A server that stopped answering (with `child` locked): its group is ended, and it is started
// once more; one that hangs again is recorded as failed. True when a new process of this start
// fills the slot.
bool restart_if_hung_once(Watch& w, ServerProcessPtr& slot) {
  // Not ready from here on: requests waiting on the hung server give up at once.
  w.ready->store(false, std::memory_order_release);
  slot->terminate();
  if (w.hung_restarts_left > 0) {
    log::warn(kTarget, "Ending the hung llama-server and starting it again");
    if (auto port = w.port_probe()) {
      auto spawned = launch_server(w.launch, *port, w.generation);
      if (spawned) {
        --w.hung_restarts_left;
        slot = std::move(*spawned);
        w.port = *port;
        w.port_slot->set(*port);
        return true;
      }
      log::error(kTarget, "Failed to start llama-server again: {}", spawned.error());
    }
  }
  record_failure(w, slot, std::string(kStoppedAnsweringMessage), true);
  return false;
}

// A ready server is watched until it ends or its start is stopped: a server that dies while
// serving is then reported like one that died while loading, and the next need starts it anew;
// one that leaves its health probes unanswered is taken for hung. True when a new process of
// this start runs (not ready yet): the old one found its port taken (what answered the probe
// was another server on that port), or it hung.
bool watch_serving(Watch& w) {
  auto client = HttpClient::create();
  int misses = 0;
  for (;;) {
    // Real time: the watch lasts as long as the server, and what it waits for (the process, the
    // probe's answer) runs in real time. A probe left unanswered is followed at once.
    if (misses == 0) std::this_thread::sleep_for(w.probe_interval);
    {
      auto slot = w.child->lock();
      if (!w.owns(*slot)) return false;
      if (auto status = (*slot)->wrapper().try_wait()) {
        if (restart_if_port_taken(w, *slot)) return true;
        record_exit(w, *slot, *status, false);
        return false;
      }
    }
    if (!client) continue;
    // Any answer at all shows the server at work.
    const auto probed = std::chrono::steady_clock::now();
    if (client->get_status(fmt::format("http://127.0.0.1:{}/health", w.port), w.probe_limit) != 0) {
      w.probe_counts->answered.fetch_add(1, std::memory_order_relaxed);
      misses = 0;
      continue;
    }
    w.probe_counts->missed.fetch_add(1, std::memory_order_relaxed);
    // A probe refused at once counts as long as one that waited out its limit, so a server
    // that has just closed its port is seen to exit before it is taken for hung.
    std::this_thread::sleep_until(probed + w.probe_limit);
    if (++misses < kHungProbeMisses) continue;
    auto slot = w.child->lock();
    if (!w.owns(*slot)) return false;
    log::error(kTarget, "llama-server on port {} left {} health checks in a row unanswered", w.port,
               misses);
    return restart_if_hung_once(w, *slot);
  }
}

// Probes the loading server until it answers; true once it is ready. What answers must be the
// server's own socket: the port was free when it was chosen, and another process may have bound
// it before the server could (the server then exits, and is started again on another port).
bool watch_loading(Watch& w) {
  auto client = HttpClient::create();
  std::uint64_t elapsed_ms = 500;
  std::uint16_t refused_port = 0;  // the port of the last answer that was not the server's
  for (int attempt = 0; attempt < kHealthTries; ++attempt) {
    if (w.cancelled()) {
      log::info(kTarget, "Health-check thread cancelled (server stopped)");
      return false;
    }
    util::clock().sleep_for(kHealthInterval);
    if (w.cancelled()) {
      log::info(kTarget, "Health-check thread cancelled (server stopped)");
      return false;
    }
    {
      auto slot = w.child->lock();
      if (!w.owns(*slot)) return false;
      if (auto status = (*slot)->wrapper().try_wait()) {
        // The new process is probed from the next try on.
        if (restart_if_port_taken(w, *slot)) continue;
        record_exit(w, *slot, *status, true);
        return false;
      }
    }
    if (client &&
        client->get_status(fmt::format("http://127.0.0.1:{}/health", w.port), kProbeTimeout) /
                100 ==
            2) {
      auto slot = w.child->lock();
      if (!w.owns(*slot)) return false;  // stopped during the probe
      auto own = own_listener((*slot)->pid(), w.port);
      if (!own) {
        if (refused_port != w.port) {
          log::warn(kTarget, "Port {} answers, but not from the llama-server started for it: {}",
                    w.port, own.error());
          refused_port = w.port;
        }
        elapsed_ms += 500;
        continue;
      }
      (*slot)->set_listener(*own);
      log::info(kTarget, "llama-server ready on port {} after {}ms", w.port, elapsed_ms);
      w.failed_start->set(std::nullopt);
      w.ready->store(true, std::memory_order_release);
      return true;
    }
    elapsed_ms += 500;
  }
  auto slot = w.child->lock();
  if (!w.owns(*slot)) return false;
  log::error(kTarget, "llama-server failed to become ready within 30 seconds");
  // A server still loading is ended, so it does not hold its memory until the next stop.
  (*slot)->terminate();
  record_failure(w, *slot, std::string(kTimedOutMessage), true);
  return false;
}

void health_check_thread(Watch w) {
  while (watch_loading(w) && watch_serving(w)) {
  }
}

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec);
}

LlmServer::LlmServer(std::filesystem::path binaries_dir_in,
                     std::chrono::milliseconds chat_time_limit_in)
    : binaries_dir(std::move(binaries_dir_in)),
      chat_time_limit(chat_time_limit_in),
      port_probe(probe_free_port) {}

std::shared_ptr<LlmServer> LlmServer::create(std::filesystem::path binaries_dir) {
  return std::make_shared<LlmServer>(std::move(binaries_dir));
}

LlmServer::~LlmServer() {
  stop();
}

Status LlmServer::start(const std::filesystem::path& model_path, const std::string& id) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  return start_locked(model_path, id);
}

Status LlmServer::start_locked(const std::filesystem::path& model_path, const std::string& id) {
  stop_locked();
  if (closed()) {
    const std::string error = "Quelvo is quitting: the LLM server is not started.";
    idle_reason.set(error);
    return fail(error);
  }
  cleanup_stale_orphan_processes();

  auto chosen_port = port_probe();
  if (!chosen_port) {
    idle_reason.set(chosen_port.error());
    return fail(chosen_port.error());
  }
  const std::uint16_t new_port = *chosen_port;

  const auto first = binaries_dir / kServerName;
  const auto second = binaries_dir / kServerNameDarwin;
  std::filesystem::path exe;
  if (metadata_readable(first)) {
    exe = first;
  } else if (metadata_readable(second)) {
    exe = second;
  } else {
    std::string error = fmt::format("llama-server binary not found at {} or {}",
                                    util::debug_quote_path(first), util::debug_quote_path(second));
    idle_reason.set(error);
    return fail(error);
  }

  const std::uint64_t generation = health_generation->load(std::memory_order_acquire);
  ServerLaunch launch{exe, model_path, binaries_dir};
  auto spawned = launch_server(launch, new_port, generation);
  if (!spawned) {
    std::string error = fmt::format("Failed to start llama-server: {}", spawned.error());
    idle_reason.set(error);
    return fail(error);
  }

  child->set(std::move(*spawned));
  port->set(new_port);
  model_id.set(id);
  ready->store(false, std::memory_order_release);
  failed_flag->store(false, std::memory_order_release);
  startup_error->set(std::nullopt);
  idle_reason.set(std::nullopt);

  Watch watch{child, ready,        failed_flag,           startup_error,      health_generation,
              port,  port_probe,   std::move(launch),     generation,         new_port,
              id,    failed_start, health_probe_interval, health_probe_limit, probe_counts};
  if (auto started = util::spawn_detached("llm-health", [watch] { health_check_thread(watch); });
      !started) {
    // Without its watch the server could never be reported ready; do not leave it running.
    log::error(kTarget, "Failed to start the llama-server health check: {}", started.error());
    stop_locked();
    std::string error = fmt::format("Failed to start llama-server: {}", started.error());
    idle_reason.set(error);
    return fail(error);
  }
  return {};
}

void LlmServer::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  stop_locked();
}

void LlmServer::close() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  closed_.store(true, std::memory_order_release);
  stop_locked();
}

void LlmServer::stop_locked() {
  health_generation->fetch_add(1, std::memory_order_acq_rel);
  {
    auto slot = child->lock();
    if (*slot) {
      log::info(kTarget, "Stopping llama-server");
      (*slot)->terminate();
      slot->reset();
    }
  }
  ready->store(false, std::memory_order_release);
  failed_flag->store(false, std::memory_order_release);
  startup_error->set(std::nullopt);
  model_id.set(std::nullopt);
  port->set(0);
}

Status LlmServer::wait_until_ready(std::chrono::milliseconds timeout) {
  const auto clock = util::installed_clock();
  const auto started = clock->now();
  for (;;) {
    if (clock->now() - started >= timeout) return fail(std::string(kTimedOutMessage));
    if (ready->load(std::memory_order_acquire)) return {};
    if (failed_flag->load(std::memory_order_acquire)) {
      return fail(startup_error->get().value_or("LLM server failed to start."));
    }
    // No start under way: nothing will ever become ready, so say why at once.
    if (port->get() == 0) {
      return fail(idle_reason.get().value_or("LLM server is not running."));
    }
    clock->sleep_for(kWaitPoll);
  }
}

}  // namespace quelvo::llm_server
