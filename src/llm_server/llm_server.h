#pragma once
// LlmServer: the one local language-model server of the program. It runs llama.cpp's
// `llama-server` under a small /bin/sh wrapper that ends the server when the program is gone,
// watches it until it is ready, sends it the chat request that polishes, translates or answers a
// dictation, and cleans the model's answer.
//
// Every field is a shared handle of its own, each behind its own lock or an atomic, so that the
// health-check thread holds only what it needs. The only nesting of the locks is `child`, then
// `startup_error` or `port` (in the health-check thread).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"
#include "util/mutex.h"

namespace quelvo::model_manager {
class ModelManager;
}

namespace quelvo::llm_server {

inline constexpr std::string_view kTarget = "quelvo_app_lib::llm_server";

// The message the readiness watch records when the server never answered its probe.
inline constexpr std::string_view kTimedOutMessage = "LLM server timed out while loading.";

// The bound on one chat request: a server that accepts the request and never answers must not
// keep a dictation waiting for ever, and a long generation must still finish.
inline constexpr std::chrono::milliseconds kChatTimeLimit{180'000};

// A ready server is probed for its health all the time it serves, every
// `health_probe_interval`, each probe on a connection of its own; after a probe it left
// unanswered (within `health_probe_limit`) the next follows at once. One that leaves this many
// probes in a row unanswered is taken for hung: it is ended, and requests waiting on it fail at
// once; an answer starts the count again. A server that is busy generating still answers them.
// A hang is so found within the interval and three limits: 5 s.
inline constexpr int kHungProbeMisses = 3;
inline constexpr std::chrono::milliseconds kHealthProbeInterval{2000};
inline constexpr std::chrono::milliseconds kHealthProbeLimit{1000};

// How the probes of ready servers went, counted over the record's life.
struct ProbeCounts {
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> missed{0};
};
// The message the record holds once a server was found hung twice in a row.
inline constexpr std::string_view kStoppedAnsweringMessage =
    "The LLM server stopped answering and was ended.";

// After a start of a model failed, a dictation does not start that model again for this long,
// unless the model file changed or a change of the settings started it again.
inline constexpr std::chrono::minutes kFailedStartBackoff{5};

// Whether a need for the server starts a model whose last start failed.
enum class AfterFailedStart {
  StartAgain,  // a change of the settings: the user asks for it
  Wait,        // a dictation: the failure stands until the back-off ends or the file changes
};

// A start that failed before its server was ready (or whose server was found hung twice): what
// model it was, which file, when, and why.
struct FailedStart {
  std::string model_id;
  std::filesystem::path model_path;
  std::optional<std::string> file_identity;  // device, inode, size and change time of the file
  std::chrono::steady_clock::time_point at;  // on the program's clock
  std::string reason;
};

// The identity of a file's content as the system tracks it; none when it cannot be read.
std::optional<std::string> file_identity(const std::filesystem::path& path);

class ServerProcess;  // the wrapper shell of one start, with its standard-error tail
struct ServerProcessDeleter {
  void operator()(ServerProcess* process) const;
};
using ServerProcessPtr = std::unique_ptr<ServerProcess, ServerProcessDeleter>;

class LlmServer {
 public:
  // A controller with no process. Touches neither the file system nor any process.
  explicit LlmServer(std::filesystem::path binaries_dir,
                     std::chrono::milliseconds chat_time_limit = kChatTimeLimit);
  static std::shared_ptr<LlmServer> create(std::filesystem::path binaries_dir);
  // Releasing the controller stops its server.
  ~LlmServer();
  LlmServer(const LlmServer&) = delete;
  LlmServer& operator=(const LlmServer&) = delete;

  // Stops whatever runs, clears servers left by an earlier run, and starts a new server process
  // for the model file. Returns once the process is spawned; readiness comes later.
  Status start(const std::filesystem::path& model_path, const std::string& model_id);
  // Ends the server process if there is one and returns the record to its stopped state.
  void stop();
  // The program is ending: stops the server, and no start succeeds from now on.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Blocks until the server is ready, has failed, or `timeout` has passed. Fails at once when no
  // start is under way.
  Status wait_until_ready(std::chrono::milliseconds timeout);
  // Sends one chat request, bounded by `chat_time_limit`, and returns the model's cleaned answer.
  Result<std::string> polish_text(const std::string& text, const std::string& system_prompt);
  // Ends LLM server processes and wrapper shells of this user that an earlier run left behind:
  // end_stale_orphans(find_stale_orphans()).
  void cleanup_stale_orphan_processes();
  // The two halves of that clean-up. Finding reads the process listing and logs nothing, so it
  // may run on another thread while start-up goes on; it gives the pids found, or why the listing
  // failed. Ending logs what was found and ends those processes (TERM, then KILL), then removes
  // the key folders that ended runs left.
  Result<std::vector<std::string>> find_stale_orphans() const;
  void end_stale_orphans(const Result<std::vector<std::string>>& found);

  // Output cleaning: pure functions of their arguments.
  static std::string sanitize_model_output(std::string_view raw);
  static std::string strip_tagged_sections(std::string_view text, std::string_view open_tag,
                                           std::string_view close_tag);
  static std::string remove_cjk_spaces(std::string_view text);
  static bool is_cjk_char(char32_t c);
  static std::string normalize_for_dedup(std::string_view paragraph);

  const std::filesystem::path binaries_dir;
  const std::chrono::milliseconds chat_time_limit;
  std::shared_ptr<util::Mutex<ServerProcessPtr>> child =
      std::make_shared<util::Mutex<ServerProcessPtr>>();
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> failed_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<util::Mutex<std::optional<std::string>>> startup_error =
      std::make_shared<util::Mutex<std::optional<std::string>>>();
  // Each stop (and so each start) moves it on; a health-check thread serves only the start whose
  // value it was given, and ends as soon as the value has changed.
  std::shared_ptr<std::atomic<std::uint64_t>> health_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  util::Mutex<std::optional<std::string>> model_id;
  // Shared: the health-check thread moves it when it starts the server again on another port.
  std::shared_ptr<util::Mutex<std::uint16_t>> port = std::make_shared<util::Mutex<std::uint16_t>>();
  // How a start chooses its port: the system's choice of a free loopback port. Nothing reserves
  // it until the server binds it, so a server that finds it taken is started again on a newly
  // chosen one (a few times at most).
  std::function<Result<std::uint16_t>()> port_probe;
  // Why no start is under way (no active model, no model file, a start that failed at once);
  // `wait_until_ready` answers with it instead of waiting out its limit.
  util::Mutex<std::optional<std::string>> idle_reason;
  // The pause between the health probes of a ready server, and the bound on each.
  std::chrono::milliseconds health_probe_interval = kHealthProbeInterval;
  std::chrono::milliseconds health_probe_limit = kHealthProbeLimit;
  std::shared_ptr<ProbeCounts> probe_counts = std::make_shared<ProbeCounts>();
  // The last start that failed; a start that became ready clears it.
  std::shared_ptr<util::Mutex<std::optional<FailedStart>>> failed_start =
      std::make_shared<util::Mutex<std::optional<FailedStart>>>();

 private:
  friend Status start_active_llm_server(model_manager::ModelManager&, LlmServer&, std::string_view,
                                        AfterFailedStart);
  Status start_locked(const std::filesystem::path& model_path, const std::string& model_id);
  void stop_locked();
  void end_listed_orphans(const Result<std::vector<std::string>>& found);

  // Serialises starts and stops, so overlapping starts never leave a process without a handle
  // and a stop that comes during a start ends the server that start launched.
  std::mutex lifecycle_mutex_;
  std::atomic<bool> closed_{false};
};

// Starts (or reuses) the server for the active LLM model. Success means there is nothing more to
// do: a server was started, one is running or loading for the active model, there is nothing
// to start, or (with AfterFailedStart::Wait) the model's last start failed and the record holds
// that failure again, which `wait_until_ready` then answers at once.
Status start_active_llm_server(model_manager::ModelManager& model_manager, LlmServer& server,
                               std::string_view reason,
                               AfterFailedStart after_failure = AfterFailedStart::StartAgain);

}  // namespace quelvo::llm_server
