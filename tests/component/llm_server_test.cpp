// The LLM server controller against the real stand-in process: start, readiness, reuse and stop,
// the exit diagnoses (also of a server that dies while serving), the readiness time-out, the
// wrapper's watch of the program, and the clean-up of orphaned servers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "llm_server/chat.h"
#include "llm_server/http.h"
#include "llm_server/listener.h"
#include "llm_server/orphans.h"
#include "llm_test_support.h"
#include "model_manager/model_manager.h"
#include "platform/processes.h"
#include "testing/temp_dir.h"
#include "testing/tiny_llm.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/text.h"

namespace quelvo::llm_server {
namespace {

using namespace testing;
using quelvo::testing::TempDir;

bool health_ok(std::uint16_t port) {
  auto client = HttpClient::create();
  return client->get_status(fmt::format("http://127.0.0.1:{}/health", port), 2s) == 200;
}

// Virtual time that runs by itself, fast, while the object lives: long waits of the controller
// pass in moments. Real time comes back first; the clock keeps running until nobody sleeps on it
// any more, and its thread ends before the clock goes.
class FastClock {
 public:
  FastClock() { util::set_clock(clock_); }
  ~FastClock() {
    util::set_clock(std::make_shared<util::RealClock>());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clock_->sleepers() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(clock_->sleepers(), 0) << "a thread still sleeps on the fast clock after 10 s";
    ticker_.request_stop();
    ticker_.join();
  }

 private:
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::jthread ticker_{[this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      clock_->advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
  }};
};

// The llama-server process that the wrapper `wrapper` runs (beside it the wrapper may be in its
// sleep); -1 when there is none.
pid_t server_child(pid_t wrapper) {
  auto processes = platform::ProcProcesses().list();
  if (!processes) return -1;
  for (const auto& p : *processes) {
    if (p.ppid == wrapper && p.command.starts_with(LLAMA_SERVER_EXE)) return p.pid;
  }
  return -1;
}

// Runs `task` on a thread of its own while `clock` moves on, until it has finished (at most a
// minute of real time).
template <typename F>
std::optional<std::invoke_result_t<F>> on_manual_clock(util::ManualClock& clock, F task) {
  auto done = std::make_shared<std::promise<std::invoke_result_t<F>>>();
  auto result = done->get_future();
  std::thread([task = std::move(task), done] { done->set_value(task()); }).detach();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (result.wait_for(1ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    clock.advance(50ms);
  }
  return result.get();
}

class LlmServerTest : public ::testing::Test {
 protected:
  void TearDown() override { util::set_clock(std::make_shared<util::RealClock>()); }
  // Starts `server` with `model` and waits until it is ready.
  void start_ready(LlmServer& server, const std::filesystem::path& model) {
    ASSERT_TRUE(server.start(model, "m"));
    ASSERT_TRUE(server.wait_until_ready(30s));
  }
  TempDir dir_;
  LogCapture log_;
};

TEST_F(LlmServerTest, StartReadyReuseAndStop) {
  auto manager = model_manager::ModelManager::open(dir_.path());
  write_model(manager->models_dir() / "llm" / "tiny" / "model.gguf",
              [](gguf::Writer& m) { m.set_u32("standin.load_delay_ms", 800); });
  manager->set_active_llm_model("tiny");
  LlmServer server(standin_dir());

  ASSERT_TRUE(start_active_llm_server(*manager, server, "Dictation"));
  // Loading: the port and model id are set before the server answers.
  const auto port = server.port->get();
  const pid_t first = wrapper_pid(server);
  EXPECT_NE(port, 0);
  EXPECT_EQ(server.model_id.get(), "tiny");
  EXPECT_GT(first, 0);
  EXPECT_TRUE(log_.has("Starting active LLM server for Dictation: tiny"));

  // A second need while loading reuses the start.
  ASSERT_TRUE(start_active_llm_server(*manager, server, "Translate"));
  EXPECT_EQ(wrapper_pid(server), first);

  ASSERT_TRUE(server.wait_until_ready(30s));
  EXPECT_TRUE(server.ready->load());
  EXPECT_FALSE(server.failed_flag->load());
  auto ready_lines = log_.starting_with(fmt::format("llama-server ready on port {} after ", port));
  ASSERT_EQ(ready_lines.size(), 1u);
  EXPECT_EQ(ready_lines[0].target, kTarget);
  EXPECT_TRUE(ready_lines[0].message.ends_with("00ms"));  // a multiple of 500

  // Ready: reused without a log line or a new process.
  const auto lines_before = log_.lines().size();
  ASSERT_TRUE(start_active_llm_server(*manager, server, "Ask"));
  EXPECT_EQ(wrapper_pid(server), first);
  EXPECT_EQ(log_.lines().size(), lines_before);
  // The time limit is looked at first, even for a ready server.
  EXPECT_EQ(server.wait_until_ready(0ms).error(), kTimedOutMessage);

  // A start for the same model is a restart on a newly probed port.
  ASSERT_TRUE(server.start(manager->models_dir() / "llm" / "tiny" / "model.gguf", "tiny"));
  EXPECT_FALSE(group_alive(first));
  const pid_t second = wrapper_pid(server);
  EXPECT_NE(second, first);
  ASSERT_TRUE(server.wait_until_ready(30s));

  server.stop();
  EXPECT_TRUE(log_.has("Stopping llama-server"));
  EXPECT_FALSE(group_alive(second));
  EXPECT_FALSE(server.ready->load());
  EXPECT_FALSE(server.failed_flag->load());
  EXPECT_EQ(server.startup_error->get(), std::nullopt);
  EXPECT_EQ(server.model_id.get(), std::nullopt);
  EXPECT_EQ(server.port->get(), 0);
  EXPECT_EQ(wrapper_pid(server), -1);
}

TEST_F(LlmServerTest, ReleaseStopsTheServer) {
  auto model = write_model(dir_ / "m.gguf");
  pid_t wrapper;
  {
    auto server = LlmServer::create(standin_dir());
    ASSERT_TRUE(server->start(model, "m"));
    wrapper = wrapper_pid(*server);
    ASSERT_TRUE(server->wait_until_ready(30s));
  }
  EXPECT_FALSE(group_alive(wrapper));
}

TEST_F(LlmServerTest, ExitDiagnoses) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    std::string message;
    std::string in_stderr;
  };
  const Case cases[] = {
      {"tensor data cut short",
       [](const auto& p) { (void)gguf::Writer::tiny_model().write_truncated(p, 4); },
       "Model file is corrupted or incomplete. Please delete and re-download.",
       "corrupted or incomplete"},
      // The loader rejects a file cut inside its metadata before it looks at any tensor data.
      {"cut inside the metadata",
       [](const auto& p) {
         auto bytes = gguf::Writer::tiny_model().bytes();
         bytes.resize(40);
         (void)gguf::write_bytes(p, bytes);
       },
       "Failed to load model. The file may be corrupted.", "failed to load model"},
      {"not a model", [](const auto& p) { std::ofstream(p) << "not a gguf file"; },
       "Failed to load model. The file may be corrupted.", "failed to load model"},
      // Never ready, so the exit is what ends the wait, however late the server gets going.
      {"server ends by itself",
       [](const auto& p) {
         write_model(p, [](gguf::Writer& m) {
           m.set_bool("standin.never_ready", true)
               .set_u32("standin.exit_after_ms", 100)
               .set_u32("standin.exit_code", 3)
               .set_string("standin.exit_stderr", "segfault in worker");
         });
       },
       "llama-server exited with exit status: 3", "segfault in worker"},
  };
  std::vector<std::unique_ptr<LlmServer>> servers;
  for (const auto& c : cases) {
    auto path = dir_ / (std::string(c.name) + ".gguf");
    c.write(path);
    servers.push_back(std::make_unique<LlmServer>(standin_dir()));
    ASSERT_TRUE(servers.back()->start(path, c.name)) << c.name;
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto& server = *servers[i];
    const auto& c = cases[i];
    const auto port = server.port->get();
    auto waited = server.wait_until_ready(30s);
    ASSERT_FALSE(waited) << c.name;
    EXPECT_EQ(waited.error(), c.message) << c.name;
    EXPECT_TRUE(server.failed_flag->load()) << c.name;
    EXPECT_FALSE(server.ready->load()) << c.name;
    EXPECT_EQ(server.startup_error->get(), c.message) << c.name;
    // The dead server's model id and port stay, so the next need starts it anew.
    EXPECT_EQ(server.model_id.get(), c.name);
    EXPECT_EQ(server.port->get(), port);
    EXPECT_EQ(wrapper_pid(server), -1) << c.name;
    bool logged = false;
    for (const auto& line : log_.starting_with("llama-server process exited: " + c.message)) {
      logged = logged || (line.level == log::Level::Error &&
                          line.message.find(c.in_stderr) != std::string::npos);
    }
    EXPECT_TRUE(logged) << c.name;
  }
}

// The standard error is drained while the server runs, so a server that writes more than a pipe
// holds still ends, and only its last 64 KiB are kept for the diagnosis.
TEST_F(LlmServerTest, AServerThatWritesMuchToItsErrorOutputIsDiagnosedFromItsTail) {
  const std::string dropped = "EARLIEST LINES " + std::string(200 * 1024, 'x');
  const std::string last = "\nllama_model_load_from_file_impl: failed to load model";
  auto model = write_model(dir_ / "chatty.gguf", [&](gguf::Writer& m) {
    m.set_u32("standin.load_delay_ms", 600'000)
        .set_u32("standin.exit_after_ms", 100)
        .set_u32("standin.exit_code", 1)
        .set_string("standin.exit_stderr", dropped + last);
  });
  LlmServer server(standin_dir());
  ASSERT_TRUE(server.start(model, "chatty"));
  EXPECT_EQ(server.wait_until_ready(30s).error(),
            "Failed to load model. The file may be corrupted.");
  const std::string prefix =
      "llama-server process exited: Failed to load model. The file may be corrupted. | stderr: ";
  auto lines = log_.starting_with(prefix);
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = lines[0].message.substr(prefix.size());
  EXPECT_EQ(tail.size(), kStderrTailBytes);
  EXPECT_NE(tail.find(last), std::string::npos);
  EXPECT_EQ(tail.find("EARLIEST LINES"), std::string::npos);
}

// The ids of this process's threads named `name`.
std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      tids.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return tids;
}

// How often the thread `tid` of this process gave up the processor by itself (slept).
long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

// The drain thread sleeps while the server writes nothing (no time-out that wakes it to look for
// close()), keeps what was written, and still ends at close() while another process holds the
// pipe's write end.
TEST_F(LlmServerTest, TheErrorOutputDrainSleepsUntilWrittenOrClosed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  ASSERT_TRUE(threads_named("llm-stderr").empty());
  auto tail = StderrTail::start(fds[0]);
  const std::string said = "load_model: loading model\n";
  ASSERT_EQ(::write(fds[1], said.data(), said.size()), static_cast<ssize_t>(said.size()));
  ::close(fds[1]);

  std::vector<pid_t> drain;
  ASSERT_TRUE(eventually([&] { return !(drain = threads_named("llm-stderr")).empty(); }, 10s));
  ASSERT_EQ(drain.size(), 1u);
  const long before = voluntary_switches(drain[0]);
  std::this_thread::sleep_for(2s);
  const long after = voluntary_switches(drain[0]);
  ASSERT_GE(before, 0);
  // One sleep is the read of what was written above, if the thread came to it only now.
  EXPECT_LE(after - before, 1) << "the drain thread woke while nothing was written";

  tail->close();
  EXPECT_TRUE(eventually([] { return threads_named("llm-stderr").empty(); }, 10s))
      << "the drain thread did not end at close";
  EXPECT_EQ(tail->text_after_end(0ms), said);
  EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0) << "the pipe's other holder ended early";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// A server that dies while it serves is noticed: not ready any more, the exit diagnosis kept as
// the start error, and the next need starts it again.
TEST_F(LlmServerTest, AServerThatDiesWhileServingIsStartedAgain) {
  auto manager = model_manager::ModelManager::open(dir_.path());
  write_model(manager->models_dir() / "llm" / "tiny" / "model.gguf");
  manager->set_active_llm_model("tiny");
  LlmServer server(standin_dir());
  ASSERT_TRUE(start_active_llm_server(*manager, server, "Dictation"));
  ASSERT_TRUE(server.wait_until_ready(30s));
  const pid_t wrapper = wrapper_pid(server);

  // Kill llama-server itself, the wrapper's child.
  const pid_t standin = server_child(wrapper);
  ASSERT_GT(standin, 0);
  ASSERT_EQ(::kill(standin, SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return server.failed_flag->load(); }, 10s))
      << "the server's end was never noticed";
  EXPECT_FALSE(server.ready->load());
  EXPECT_EQ(server.startup_error->get(), "llama-server exited with exit status: 137");
  EXPECT_EQ(wrapper_pid(server), -1);
  EXPECT_FALSE(group_alive(wrapper));
  EXPECT_EQ(server.wait_until_ready(35s).error(), "llama-server exited with exit status: 137");

  ASSERT_TRUE(start_active_llm_server(*manager, server, "Translate"));
  EXPECT_TRUE(log_.has("Starting active LLM server for Translate: tiny"));
  ASSERT_TRUE(server.wait_until_ready(30s));
  EXPECT_EQ(server.startup_error->get(), std::nullopt);
  EXPECT_TRUE(server.polish_text("hello", "p"));
}

// A loopback port held by a bound socket of the test (no SO_REUSEADDR or SO_REUSEPORT). It does
// not listen, so the readiness probes are refused at once instead of waiting out their limit.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Another process can take the chosen port before the server binds it; the server then exits
// with its bind error, and the start runs it again on a newly chosen port, a few times at most.
TEST_F(LlmServerTest, APortTakenBeforeTheServerBindsItIsChosenAgain) {
  struct Case {
    const char* name;
    bool held_by_a_server;  // else by a plain bound socket
    int taken_choices;      // how many port choices give the taken port
    bool ready;             // the start ends with a working server
  };
  const Case cases[] = {
      // The other server answers the first probes until ours, slow to bind, finds the port
      // taken: that answer was not ours, and the serving watch starts ours again.
      {"server, taken once", true, 1, true},
      {"socket, taken three times", false, 3, true},
      {"socket, always taken", false, 100, false},
  };
  auto theirs = write_model(dir_ / "theirs.gguf",
                            [](gguf::Writer& m) { m.set_string("standin.reply", "theirs"); });
  auto ours_quick = write_model(dir_ / "quick.gguf",
                                [](gguf::Writer& m) { m.set_string("standin.reply", "ours"); });
  auto ours_slow = write_model(dir_ / "slow.gguf", [](gguf::Writer& m) {
    m.set_string("standin.reply", "ours").set_u32("standin.startup_delay_ms", 1500);
  });
  // The cases run side by side: each start with its own taken port and its own port choices.
  struct Run {
    HeldPort socket;
    LlmServer other{standin_dir()};
    LlmServer server{standin_dir()};
    std::uint16_t held = 0;
    std::atomic<int> choices = 0;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) {
    auto& run = *runs.emplace_back(std::make_unique<Run>());
    run.held = run.socket.port();
    if (c.held_by_a_server) {
      ASSERT_TRUE(run.other.start(theirs, "theirs"));
      ASSERT_TRUE(run.other.wait_until_ready(30s));
      run.held = run.other.port->get();
    }
    ASSERT_NE(run.held, 0) << c.name;
    run.server.port_probe = [&run, taken = c.taken_choices]() -> Result<std::uint16_t> {
      return ++run.choices <= taken ? run.held : probe_free_port();
    };
    ASSERT_TRUE(run.server.start(c.held_by_a_server ? ours_slow : ours_quick, "ours"));
    EXPECT_EQ(run.server.port->get(), run.held) << c.name;
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto& run = *runs[i];
    LlmServer& server = run.server;
    if (c.ready) {
      ASSERT_TRUE(eventually([&] { return server.port->get() != run.held; }))
          << "the server was never started again on another port";
      ASSERT_TRUE(server.wait_until_ready(30s));
      const auto port = server.port->get();
      EXPECT_TRUE(health_ok(port));
      EXPECT_EQ(server.polish_text("hello", "p").value_or("failed"), "ours");
      EXPECT_FALSE(server.failed_flag->load());
      EXPECT_EQ(
          log_.starting_with(fmt::format("Starting llama-server on port {} with model ", port))
              .size(),
          1u);
    } else {
      EXPECT_EQ(server.wait_until_ready(30s).error(), "llama-server exited with exit status: 1");
    }
    // The first choice and at most three more.
    EXPECT_EQ(run.choices, std::min(c.taken_choices, 3) + 1);
    auto taken_lines = log_.starting_with(
        fmt::format("Port {} was taken before llama-server could listen on it", run.held));
    EXPECT_EQ(taken_lines.size(), static_cast<std::size_t>(std::min(c.taken_choices, 3)));
    for (const auto& line : taken_lines) EXPECT_EQ(line.level, log::Level::Warn);
  }
}

TEST_F(LlmServerTest, ExecutableLookup) {
  auto model = write_model(dir_ / "m.gguf");
  auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  LlmServer server(bin);

  // Neither name: the error names both candidates, and the record stays stopped.
  auto missing = server.start(model, "m");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            fmt::format("llama-server binary not found at {} or {}",
                        util::debug_quote_path(bin / "llama-server"),
                        util::debug_quote_path(bin / "llama-server-aarch64-apple-darwin")));
  EXPECT_EQ(server.port->get(), 0);
  EXPECT_EQ(server.model_id.get(), std::nullopt);
  EXPECT_FALSE(server.failed_flag->load());
  // Nothing is under way, so a wait says why at once.
  util::set_clock(std::make_shared<util::ManualClock>());  // a wait that sleeps would hang
  EXPECT_EQ(server.wait_until_ready(35s).error(), missing.error());
  util::set_clock(std::make_shared<util::RealClock>());

  // Only the second name: it is used.
  std::filesystem::create_symlink(LLAMA_SERVER_EXE, bin / "llama-server-aarch64-apple-darwin");
  ASSERT_TRUE(server.start(model, "m"));
  ASSERT_TRUE(server.wait_until_ready(30s));

  // Both: the first wins (here a program that exits at once with status 1).
  std::filesystem::create_symlink("/bin/false", bin / "llama-server");
  ASSERT_TRUE(server.start(model, "m"));
  EXPECT_EQ(server.wait_until_ready(30s).error(), "llama-server exited with exit status: 1");
}

// llama.cpp's server has its CPU backend in libraries beside it, one per processor variant, and
// takes the best that loads; when none loads it says only "no backends are loaded". The exit
// diagnosis then says what is missing beside the server instead of blaming the model file. The
// server runs in its own folder: llama.cpp also loads backends from its working folder, which
// must not be whatever folder the program was started in.
TEST_F(LlmServerTest, AServerWithoutALoadableCpuBackendIsDiagnosedAsSuch) {
  auto model = write_model(dir_ / "m.gguf");
  struct Case {
    const char* name;
    bool backend_beside;  // a file of a CPU backend's name beside the server
    std::string message;  // with {} for the server's folder
  };
  const Case cases[] = {
      {"none", false,
       "The LLM server found no CPU backend: there is no libggml-cpu-*.so beside it in {}."},
      {"unloadable", true,
       "The LLM server could not load a CPU backend: none of the 1 libggml-cpu-*.so beside it in "
       "{} loads on this processor."},
  };
  for (const auto& c : cases) {
    auto bin = dir_ / c.name;
    std::filesystem::create_directories(bin);
    // What the real server writes when no backend loads, after its working folder.
    quelvo::testing::write_text(bin / "llama-server",
                                "#!/bin/sh\necho \"cwd=$(pwd)\" >&2\n"
                                "echo 'llama_model_load_from_file_impl: no backends are loaded. "
                                "hint: use ggml_backend_load()' >&2\n"
                                "echo 'main: exiting due to model loading error' >&2\nexit 1\n");
    std::filesystem::permissions(bin / "llama-server", std::filesystem::perms::owner_all);
    if (c.backend_beside) quelvo::testing::write_text(bin / "libggml-cpu-haswell.so", "x");
    LlmServer server(bin);
    ASSERT_TRUE(server.start(model, c.name)) << c.name;
    auto waited = server.wait_until_ready(30s);
    ASSERT_FALSE(waited) << c.name;
    const std::string message = fmt::format(fmt::runtime(c.message), util::debug_quote_path(bin));
    EXPECT_EQ(waited.error(), message) << c.name;
    auto lines = log_.starting_with("llama-server process exited: " + message);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].message.find("cwd=" + bin.string() + "\n"), std::string::npos)
        << c.name << ": the server did not run in its own folder: " << lines[0].message;
  }
}

// Runs the rest of the test in `dir`, and goes back to the folder it was in.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& dir)
      : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

// llama.cpp's real server has its CPU backend in libraries beside it, one per processor variant,
// and takes the best that loads. When none loads, the exit diagnosis says so instead of blaming
// the model file. The server runs in its own folder, so working backends in the folder that the
// program was started in are not taken.
TEST_F(LlmServerTest, TheRealServerWithoutALoadableCpuBackendIsDiagnosedAsSuch) {
  const auto real = quelvo::testing::real_llama_server_dir();
  auto model = dir_ / "tiny.gguf";
  auto written = quelvo::testing::write_tiny_llm(model);
  ASSERT_TRUE(written) << written.error();
  struct Case {
    const char* name;
    bool broken_backend;  // beside the server: one file of a backend's name that is no library
    std::string message;  // with {} for the server's folder
  };
  const Case cases[] = {
      {"none", false,
       "The LLM server found no CPU backend: there is no libggml-cpu-*.so beside it in {}."},
      {"broken", true,
       "The LLM server could not load a CPU backend: none of the 1 libggml-cpu-*.so beside it in "
       "{} loads on this processor."},
  };
  WorkingFolder in_real_folder(real);
  for (const auto& c : cases) {
    // A copy of the executable (the server looks for its backends beside the file it runs
    // from) and its libraries, without the backends.
    auto bin = dir_ / c.name;
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(real / "llama-server", bin / "llama-server");
    for (const auto& entry : std::filesystem::directory_iterator(real)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("libggml-cpu-")) continue;
      if (name.starts_with("libllama") || name.starts_with("libggml") ||
          name.starts_with("libmtmd")) {
        std::filesystem::create_symlink(entry.path(), bin / name);
      }
    }
    if (c.broken_backend) std::ofstream(bin / "libggml-cpu-haswell.so") << "not a library";
    LlmServer server(bin);
    ASSERT_TRUE(server.start(model, "tiny")) << c.name;
    auto waited = server.wait_until_ready(30s);
    ASSERT_FALSE(waited) << c.name << ": ready with the backends of the working folder";
    EXPECT_EQ(waited.error(), fmt::format(fmt::runtime(c.message), util::debug_quote_path(bin)))
        << c.name;
  }
}

// The command lines of the processes in process group `group`, each as its arguments.
std::vector<std::vector<std::string>> group_command_lines(pid_t group) {
  std::vector<std::vector<std::string>> lines;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::getpgid(std::stoi(name)) != group) continue;
    auto cmdline = util::read_file(entry.path() / "cmdline");
    if (!cmdline) continue;
    std::vector<std::string> args;
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      args.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    lines.push_back(std::move(args));
  }
  return lines;
}

// llama.cpp's real server with the key of its start: the program's own chat request is answered,
// one without the key or with another is refused, and the readiness probe needs none. The key
// stands on no command line; its file, which the server is pointed at, is the user's alone and
// goes with the server, and every start makes a new one.
TEST_F(LlmServerTest, TheRealServerAnswersOnlyRequestsWithTheKeyOfItsStart) {
  const auto real = quelvo::testing::real_llama_server_dir();
  auto model = dir_ / "tiny.gguf";
  auto written = quelvo::testing::write_tiny_llm(model);
  ASSERT_TRUE(written) << written.error();
  LlmServer server(real);
  std::string previous_key;
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(server.start(model, "tiny"));
    auto ready = server.wait_until_ready(60s);
    ASSERT_TRUE(ready) << ready.error();
    auto answer = server.polish_text("Say hello.", "Answer.");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "hello world");

    std::string key;
    pid_t group = -1;
    {
      auto slot = server.child->lock();
      key = (*slot)->api_key();
      group = (*slot)->pid();
    }
    EXPECT_EQ(key.size(), 64u);
    EXPECT_NE(key, previous_key);
    previous_key = key;
    const auto url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", server.port->get());
    for (std::string_view other : {std::string_view(), std::string_view("not-the-key")}) {
      auto refused = HttpClient::create()->post_json(url, chat_request_body("Hi", "Answer."), 30s,
                                                     kMaxReplyBytes, other);
      ASSERT_TRUE(refused) << refused.error();
      EXPECT_EQ(refused->status, 401) << other;
    }

    // The wrapper shell and the server: the file's path on both, the key on neither.
    std::optional<std::filesystem::path> key_file;
    auto lines = group_command_lines(group);
    EXPECT_GE(lines.size(), 2u);
    for (const auto& args : lines) {
      for (std::size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(args[i].find(key), std::string::npos) << "the key is on a command line";
        if (args[i] == "--api-key-file" && i + 1 < args.size()) key_file = args[i + 1];
      }
    }
    ASSERT_TRUE(key_file) << "no --api-key-file on the server's command line";
    struct stat file_stat {
    }, folder_stat{};
    ASSERT_EQ(::lstat(key_file->c_str(), &file_stat), 0);
    ASSERT_EQ(::lstat(key_file->parent_path().c_str(), &folder_stat), 0);
    EXPECT_TRUE(S_ISREG(file_stat.st_mode));
    EXPECT_EQ(file_stat.st_mode & 07777, 0600u);
    EXPECT_EQ(folder_stat.st_mode & 07777, 0700u);
    EXPECT_EQ(file_stat.st_uid, ::getuid());
    EXPECT_EQ(util::read_file(*key_file).value_or(""), key + "\n");
    EXPECT_FALSE(log_.logged(key)) << "the key was logged";

    server.stop();
    EXPECT_FALSE(std::filesystem::exists(key_file->parent_path())) << "the key outlived its server";
  }
}

TEST_F(LlmServerTest, NoStartUnderWayFailsAtOnce) {
  auto manager = model_manager::ModelManager::open(dir_.path());
  LlmServer server(standin_dir());
  util::set_clock(std::make_shared<util::ManualClock>());  // a wait that sleeps would hang

  EXPECT_EQ(server.wait_until_ready(35s).error(), "LLM server is not running.");

  ASSERT_TRUE(start_active_llm_server(*manager, server, "Translate"));
  EXPECT_TRUE(log_.has("Skipping LLM startup for Translate: no active LLM model"));
  EXPECT_EQ(server.wait_until_ready(35s).error(), "No active LLM model");

  manager->set_active_llm_model("gone");
  std::filesystem::create_directories(manager->models_dir() / "llm" / "gone");
  ASSERT_TRUE(start_active_llm_server(*manager, server, "Ask"));
  EXPECT_TRUE(log_.has("Skipping LLM startup for Ask: model file not found for gone"));
  EXPECT_EQ(server.wait_until_ready(35s).error(), "LLM model file not found for gone");
  EXPECT_EQ(server.port->get(), 0);
}

TEST_F(LlmServerTest, ReadinessTimeOutStopsTheLoadingServer) {
  FastClock fast_clock;
  auto model = write_model(dir_ / "m.gguf",
                           [](gguf::Writer& m) { m.set_bool("standin.never_ready", true); });
  LlmServer server(standin_dir());
  ASSERT_TRUE(server.start(model, "m"));
  const pid_t wrapper = wrapper_pid(server);
  ASSERT_TRUE(eventually([&] { return server.failed_flag->load(); }, 60s));
  EXPECT_EQ(server.startup_error->get(), std::string(kTimedOutMessage));
  EXPECT_TRUE(log_.has("llama-server failed to become ready within 30 seconds"));
  EXPECT_FALSE(server.ready->load());
  // The loading server does not keep its memory until the next stop.
  EXPECT_EQ(wrapper_pid(server), -1);
  // KILL went to the group; a process of it may still be on its way out.
  EXPECT_TRUE(eventually([&] { return !group_alive(wrapper); }, 5s));
  EXPECT_EQ(server.wait_until_ready(35s).error(), kTimedOutMessage);
  // Failed for the active model: the next need starts it anew.
  EXPECT_EQ(server.model_id.get(), "m");
}

TEST_F(LlmServerTest, AStoppedStartsWatchNeverTouchesTheNextStart) {
  auto slow = write_model(dir_ / "slow.gguf", [](gguf::Writer& m) {
    m.set_u32("standin.exit_after_ms", 700).set_u32("standin.load_delay_ms", 5000);
  });
  auto fast = write_model(dir_ / "fast.gguf");
  LlmServer server(standin_dir());
  ASSERT_TRUE(server.start(slow, "slow"));
  server.stop();
  EXPECT_FALSE(server.ready->load());
  EXPECT_FALSE(server.failed_flag->load());
  ASSERT_TRUE(server.start(fast, "fast"));
  ASSERT_TRUE(server.wait_until_ready(30s));
  // Long past the moment the first server would have exited: nothing of it shows.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(server.ready->load());
  EXPECT_FALSE(server.failed_flag->load());
  EXPECT_EQ(server.startup_error->get(), std::nullopt);
  EXPECT_EQ(server.model_id.get(), "fast");
}

TEST_F(LlmServerTest, StopEndsAServerThatIgnoresTerm) {
  auto model = write_model(dir_ / "m.gguf",
                           [](gguf::Writer& m) { m.set_bool("standin.ignore_term", true); });
  LlmServer server(standin_dir());
  ASSERT_TRUE(server.start(model, "m"));
  ASSERT_TRUE(server.wait_until_ready(30s));
  const pid_t wrapper = wrapper_pid(server);
  const auto port = server.port->get();
  server.stop();
  EXPECT_FALSE(group_alive(wrapper));
  EXPECT_FALSE(health_ok(port));
}

// Puts a process that ignores TERM into `group` and returns once it is there (or false after
// 10 s). It is orphaned at once, so the system reaps it when it ends, as it does a server whose
// wrapper is gone.
bool plant_in_group(pid_t group) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t planter = ::fork();
  if (planter == 0) {
    // Only async-signal-safe calls between fork and _exit.
    if (::fork() != 0) ::_exit(0);
    ::signal(SIGTERM, SIG_IGN);
    const char joined = ::setpgid(0, group) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &joined, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  if (planter > 0) ::waitpid(planter, nullptr, 0);
  pollfd p{ready[0], POLLIN, 0};
  char joined = 'n';
  bool ok = planter > 0 && ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &joined, 1) == 1;
  ::close(ready[0]);
  return ok && joined == 'y';
}

TEST_F(LlmServerTest, StopEndsEveryProcessOfTheServersGroup) {
  auto model = write_model(dir_ / "m.gguf");
  LlmServer server(standin_dir());
  ASSERT_NO_FATAL_FAILURE(start_ready(server, model));
  const pid_t wrapper = wrapper_pid(server);
  // The wrapper's clean-up ends only the server; the stop must end whatever else the group holds.
  ASSERT_GT(wrapper, 0);
  ASSERT_TRUE(plant_in_group(wrapper)) << "could not put a process into the server's group";
  server.stop();
  EXPECT_FALSE(group_alive(wrapper)) << "a process of the stopped server's group still runs";
  ::kill(-wrapper, SIGKILL);  // nothing planted outlives a failure
}

// The wrapper ends the server once the program has ended: reaped at once, or not yet reaped by
// its parent while a subreaper (a user's service manager) has adopted the wrapper, so that the
// program's pid still exists and the wrapper's parent is not process 1.
TEST_F(LlmServerTest, WrapperEndsTheServerWhenTheProgramIsGone) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerSubreaper {
    ~NoLongerSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } no_longer_subreaper;
  auto model = write_model(dir_ / "m.gguf");
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "the program is reaped" : "the program is not reaped yet");
    auto port = probe_free_port();
    ASSERT_TRUE(port);
    auto key = ServerKey::create_in(dir_.path());
    ASSERT_TRUE(key) << key.error();
    auto launch = build_launch(LLAMA_SERVER_EXE, model, *port, (*key)->file(), standin_dir());
    // A stand-in for the program: a shell that starts the wrapper as its child, holds the write
    // end of the wrapper's standard input (a FIFO here) as the program does, and waits.
    const auto lifeline = dir_ / (reaped ? "lifeline-reaped" : "lifeline-unreaped");
    std::vector<std::string> args = {"-c",
                                     "mkfifo \"$0\" && { \"$@\" <\"$0\" & exec 9>\"$0\"; wait; }",
                                     lifeline.string(), launch.program.string()};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    util::SpawnOptions options;
    options.env = launch.env;
    options.err = util::Stdio::Null;
    options.new_process_group = true;
    auto program = util::spawn("/bin/sh", args, options);
    ASSERT_TRUE(program) << program.error();
    const pid_t group = program->pid();
    ASSERT_GT(group, 0);
    ASSERT_TRUE(eventually([&] { return health_ok(*port); }));

    ASSERT_TRUE(program->kill(SIGKILL));
    if (reaped) program->wait();
    // The wrapper and the server are left. Nothing is reaped meanwhile: the program stays a
    // zombie, and the wrapper, now this test's child, one once it has ended.
    const bool ended = eventually([&] { return !group_alive(group); });
    EXPECT_TRUE(ended) << "the server outlived the program";
    EXPECT_FALSE(health_ok(*port));
    ::kill(-group, SIGKILL);
    program->wait();
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
  }
}

// While the server runs, its wrapper waits without starting anything: the group holds the same
// processes from one moment to the next (a wrapper that polled would start a process each time).
// Killed outright, the wrapper takes its server with it.
TEST_F(LlmServerTest, TheWrapperWaitsWithoutPollingAndItsServerEndsWithIt) {
  auto model = write_model(dir_ / "m.gguf");
  LlmServer server(standin_dir());
  ASSERT_NO_FATAL_FAILURE(start_ready(server, model));
  const pid_t wrapper = wrapper_pid(server);
  const pid_t served = server_child(wrapper);
  ASSERT_GT(wrapper, 0);
  ASSERT_GT(served, 0);

  auto sorted_members = [&] {
    auto members = group_members(wrapper);
    std::sort(members.begin(), members.end());
    return members;
  };
  const auto first = sorted_members();
  // The wrapper, its server and the reader of its lifeline.
  EXPECT_EQ(first.size(), 3u);
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(sorted_members(), first) << "the waiting wrapper started a process";
    std::this_thread::sleep_for(20ms);
  }

  const std::uint16_t port = *server.port->lock();
  ASSERT_EQ(::kill(wrapper, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    const auto members = group_members(wrapper);
    return std::ranges::find(members, served) == members.end();
  })) << "the server outlived its killed wrapper";
  EXPECT_FALSE(health_ok(port));
  // The lifeline's reader ends with the process object, which holds the lifeline.
  server.stop();
  EXPECT_TRUE(eventually([&] { return !group_alive(wrapper); }));
}

// A hung server (stopped, as SIGSTOP leaves it) still takes connections but answers nothing.
// The request waiting on it fails within seconds instead of at the chat limit; its group is ended
// and the server is started once more; hung again, it is recorded as failed, and a request fails
// at once.
TEST_F(LlmServerTest, AServerThatStopsAnsweringIsEndedAndStartedOnceMore) {
  // Its chat requests are never answered, so a request is sure to be waiting when it hangs.
  auto model =
      write_model(dir_ / "m.gguf", [](gguf::Writer& m) { m.set_bool("standin.hang", true); });
  LlmServer server(standin_dir());
  server.health_probe_limit = 200ms;
  ASSERT_NO_FATAL_FAILURE(start_ready(server, model));
  const pid_t first = wrapper_pid(server);
  const pid_t hung = server_child(first);
  ASSERT_GT(hung, 0);

  auto request =
      std::async(std::launch::async, [&server] { return server.polish_text("hello", "p"); });
  // Stopped before the request is waited for, however the test ends: the request ends with it.
  struct StopFirst {
    LlmServer& server;
    ~StopFirst() { server.stop(); }
  } stop_first{server};
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
  ASSERT_EQ(request.wait_for(60s), std::future_status::ready)
      << "the request still waited on the hung server after 60 s";
  ASSERT_FALSE(request.get());
  EXPECT_EQ(log_.starting_with("llama-server on port").size(), 1u) << "not taken for hung";
  ASSERT_TRUE(eventually([&] { return server.ready->load(); }, 30s)) << "not started again";
  EXPECT_FALSE(group_alive(first)) << "the hung server was left running";
  const pid_t second = wrapper_pid(server);
  EXPECT_NE(second, first);

  const pid_t hung_again = server_child(second);
  ASSERT_GT(hung_again, 0) << "no server runs under the second wrapper";
  ASSERT_EQ(::kill(hung_again, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return server.failed_flag->load(); }, 30s));
  EXPECT_EQ(server.startup_error->get(), std::string(kStoppedAnsweringMessage));
  EXPECT_FALSE(server.ready->load());
  EXPECT_FALSE(group_alive(second));
  EXPECT_EQ(server.polish_text("hello", "p").error(), "LLM server not ready");
  EXPECT_EQ(server.wait_until_ready(35s).error(), kStoppedAnsweringMessage);
}

// A listener of another user (nobody, when the test runs as root) on a loopback port: a forked
// child that answers every request as a server would, health probe and chat alike, with a
// completion of its own, and passes on every byte it receives. The child makes only
// async-signal-safe calls.
class Taker {
 public:
  // Binds `port` (a port in TIME_WAIT too, as anyone may) and returns once it listens.
  explicit Taker(std::uint16_t port) {
    const std::string answer_body =
        R"({"status":"ok","choices":[{"index":0,"message":{"role":"assistant",)"
        R"("content":"the taker's answer"}}]})";
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        answer_body.size(), answer_body);
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    const bool as_root = ::geteuid() == 0;
    int ready[2], seen[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(seen, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(seen[0]);
      ::fcntl(seen[1], F_SETFL, O_NONBLOCK);
      char status = 'n';
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (as_root && (::setgid(gid) != 0 || ::setuid(uid) != 0)) status = 'u';
      if (status == 'n' && fd >= 0 &&
          ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd, 16) == 0) {
        status = 'y';
      }
      (void)::write(ready[1], &status, 1);
      if (status != 'y') ::_exit(1);
      for (;;) {
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) continue;
        // What arrives within 300 ms of the last byte, then the answer.
        char buffer[4096];
        for (;;) {
          pollfd p{conn, POLLIN, 0};
          if (::poll(&p, 1, 300) != 1) break;
          const ssize_t n = ::read(conn, buffer, sizeof buffer);
          if (n <= 0) break;
          (void)::write(seen[1], buffer, static_cast<std::size_t>(n));
        }
        (void)::write(conn, answer.data(), answer.size());
        ::close(conn);
      }
    }
    ::close(ready[1]);
    ::close(seen[1]);
    seen_ = seen[0];
    pollfd p{ready[0], POLLIN, 0};
    char status = 'n';
    listening_ =
        pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &status, 1) == 1 && status == 'y';
    ::close(ready[0]);
  }
  ~Taker() {
    // Only the child this object forked.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (seen_ >= 0) ::close(seen_);
  }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;
  bool listening() const { return listening_; }
  // Everything received so far.
  std::string received() {
    char buffer[4096];
    for (;;) {
      pollfd p{seen_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) break;
      const ssize_t n = ::read(seen_, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  pid_t pid_ = -1;
  int seen_ = -1;
  bool listening_ = false;
  std::string received_;
};

// Another user's listener on the server's port receives neither the run's key nor any text, and
// its answer is never taken for the model's. It can take the port between its choice and the
// server's bind (the server then finds it taken and is started on another port), or once the
// server has ended (the request finds the port no longer served by the server's own socket).
TEST_F(LlmServerTest, AListenerOfAnotherUserOnThePortGetsNoKeyAndNoText) {
  const std::string words = "the dictated words";
  const std::string prompt = "the system prompt";
  // Slow to bind, so the first probes (from 500 ms on) reach the taker, also on a loaded machine.
  auto model = write_model(dir_ / "m.gguf", [](gguf::Writer& m) {
    m.set_string("standin.echo_after", "text:\n").set_u32("standin.startup_delay_ms", 3000);
  });
  auto nothing_secret = [&](const std::string& received, const std::string& key) {
    EXPECT_EQ(received.find(key), std::string::npos) << "the taker received the key";
    EXPECT_EQ(received.find(words), std::string::npos) << "the taker received the words";
    EXPECT_EQ(received.find(prompt), std::string::npos) << "the taker received the prompt";
    EXPECT_EQ(received.find("Authorization"), std::string::npos) << received;
  };
  auto key_of = [](LlmServer& server) {
    auto slot = server.child->lock();
    return *slot ? (*slot)->api_key() : std::string();
  };
  {
    SCOPED_TRACE("taken between the choice of the port and the server's bind");
    std::unique_ptr<Taker> taker;
    std::uint16_t taken = 0;
    LlmServer server(standin_dir());
    server.port_probe = [&]() -> Result<std::uint16_t> {
      auto port = probe_free_port();
      if (!port || taker) return port;
      taker = std::make_unique<Taker>(*port);
      taken = *port;
      return port;
    };
    ASSERT_TRUE(server.start(model, "m"));
    ASSERT_TRUE(taker && taker->listening()) << "the taker could not listen";
    const std::string first_key = key_of(server);
    auto ready = server.wait_until_ready(60s);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_NE(server.port->get(), taken);
    EXPECT_EQ(described(server.polish_text(words, prompt)), described(words));
    EXPECT_TRUE(
        log_.has(fmt::format("Port {} was taken before llama-server could listen on it", taken)));
    EXPECT_FALSE(
        log_.starting_with(fmt::format("Port {} answers, but not from the llama-server", taken))
            .empty());
    const std::string received = taker->received();
    // It was there first: the probes reached it.
    EXPECT_NE(received.find("GET /health"), std::string::npos) << received;
    nothing_secret(received, first_key);
    nothing_secret(received, key_of(server));
  }
  {
    SCOPED_TRACE("taken once the server has ended");
    LlmServer server(standin_dir());
    // The watch does not look at the ended server before the request does.
    server.health_probe_interval = 600s;
    ASSERT_NO_FATAL_FAILURE(start_ready(server, model));
    const std::uint16_t port = server.port->get();
    const std::string key = key_of(server);
    const pid_t standin = server_child(wrapper_pid(server));
    ASSERT_GT(standin, 0);
    ASSERT_EQ(::kill(standin, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !loopback_listener(port); })) << "the port stayed taken";
    Taker taker(port);
    ASSERT_TRUE(taker.listening()) << "the taker could not listen";
    ASSERT_TRUE(server.ready->load());
    EXPECT_EQ(described(server.polish_text(words, prompt)),
              described(fail("LLM request failed: what listens on the LLM server's port is not "
                             "the LLM server")));
    nothing_secret(taker.received(), key);
    server.stop();
  }
}

// A loopback HTTP server of the test that counts the connections it accepts, the requests it
// answers, and the connections its client closed.
class CountingServer {
 public:
  CountingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listener_, 16) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~CountingServer() {
    thread_.request_stop();
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::atomic<int> connections = 0, requests = 0, closed_by_client = 0;

 private:
  // One connection at a time: every request on it is answered, kept alive, until the client
  // closes it.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections;
      std::string pending;
      while (!stop.stop_requested()) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 20) != 1) continue;
        char buffer[4096];
        const ssize_t n = ::read(conn, buffer, sizeof buffer);
        if (n <= 0) {
          ++closed_by_client;
          break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find("\r\n\r\n"); end != std::string::npos;
             end = pending.find("\r\n\r\n")) {
          pending.erase(0, end + 4);
          ++requests;
          constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)::write(conn, kAnswer.data(), kAnswer.size());
        }
      }
      ::close(conn);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Each health probe goes on a connection of its own that is closed once the answer is in: a
// connection kept alive between probes makes llama.cpp's server look at it every 10 ms.
TEST(HealthProbe, EachProbeHasAConnectionOfItsOwnClosedAfterIt) {
  CountingServer server;
  ASSERT_NE(server.port(), 0);
  auto client = HttpClient::create();
  const std::string url = fmt::format("http://127.0.0.1:{}/health", server.port());
  for (int probe = 1; probe <= 3; ++probe) {
    EXPECT_EQ(client->get_status(url, 5s), 200);
    EXPECT_EQ(server.connections, probe);
    EXPECT_TRUE(eventually([&] { return server.closed_by_client == probe; }, 5s))
        << "the connection of probe " << probe << " was left open";
  }
  EXPECT_EQ(server.requests, 3);
}

// A ready server that misses a probe now and then, and answers the next, is never ended: an
// answer starts the count of misses again. Each time it is stopped until a probe was missed,
// and continued at once.
TEST_F(LlmServerTest, AServerThatMissesAProbeNowAndThenIsNeverEnded) {
  auto model = write_model(dir_ / "m.gguf");
  LlmServer server(standin_dir());
  server.health_probe_interval = 100ms;
  ASSERT_NO_FATAL_FAILURE(start_ready(server, model));
  const pid_t wrapper = wrapper_pid(server);
  const pid_t standin = server_child(wrapper);
  ASSERT_GT(standin, 0);
  auto& counts = *server.probe_counts;
  for (int stop = 0; stop < 5; ++stop) {
    SCOPED_TRACE(fmt::format("stop {}", stop + 1));
    const auto missed = counts.missed.load();
    // Still the server of the same start, so the signal reaches no other process.
    ASSERT_EQ(server_child(wrapper_pid(server)), standin) << "the server was ended";
    ASSERT_EQ(::kill(standin, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return counts.missed.load() > missed; }, 30s))
        << "no probe was missed";
    ASSERT_EQ(::kill(standin, SIGCONT), 0);
    const auto answered = counts.answered.load();
    ASSERT_TRUE(eventually([&] { return counts.answered.load() > answered; }, 30s))
        << "no probe was answered after the server went on";
  }
  EXPECT_TRUE(server.ready->load());
  EXPECT_EQ(wrapper_pid(server), wrapper);
  EXPECT_TRUE(log_.starting_with("llama-server on port").empty()) << "taken for hung";
  EXPECT_TRUE(server.polish_text("hello", "p"));
}

// What the server has written to its standard error so far.
std::string stderr_so_far(LlmServer& server) {
  auto slot = server.child->lock();
  return *slot ? (*slot)->stderr_tail().text_after_end(0ms) : std::string();
}

// A dictation's request never waits on a server that was ended under it, at any point of the
// request: killed (it died), or stopped (as a starved server looks: taken for hung, ended by the
// watch and started again). The request fails well within the chat limit, the record says what
// happened, and the next start serves again.
TEST_F(LlmServerTest, ARequestWhoseServerIsEndedAtAnyPointOfItFailsAndTheNextStartServes) {
  enum class Point { BeforeTheConnection, RequestSent, MidReply };
  struct Case {
    const char* name;
    Point point;
    int signal;
  };
  const Case cases[] = {
      {"killed before the connection", Point::BeforeTheConnection, SIGKILL},
      {"killed once the request was sent", Point::RequestSent, SIGKILL},
      {"killed mid-reply", Point::MidReply, SIGKILL},
      {"stopped before the connection", Point::BeforeTheConnection, SIGSTOP},
      {"stopped once the request was sent", Point::RequestSent, SIGSTOP},
      {"stopped mid-reply", Point::MidReply, SIGSTOP},
  };
  auto answering = write_model(dir_ / "answering.gguf",
                               [](gguf::Writer& m) { m.set_string("standin.reply", "served"); });
  auto hanging =
      write_model(dir_ / "hang.gguf", [](gguf::Writer& m) { m.set_bool("standin.hang", true); });
  auto stalling = write_model(dir_ / "stall.gguf", [](gguf::Writer& m) {
    m.set_bool("standin.stall_mid_reply", true).set_string("standin.reply", std::string(4096, 'x'));
  });
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    LlmServer server(standin_dir());
    const auto& model = c.point == Point::BeforeTheConnection ? answering
                        : c.point == Point::RequestSent       ? hanging
                                                              : stalling;
    auto started = server.start(model, "m");
    ASSERT_TRUE(started) << started.error();
    auto ready = server.wait_until_ready(60s);
    ASSERT_TRUE(ready) << ready.error();
    const pid_t standin = server_child(wrapper_pid(server));
    ASSERT_GT(standin, 0);
    std::future<Result<std::string>> request;
    auto send = [&] {
      request = std::async(std::launch::async, [&server] { return server.polish_text("hi", "p"); });
    };
    if (c.point == Point::BeforeTheConnection) {
      // Ended the moment the request has taken the server's port and key, right before it
      // connects: however late the request's thread runs, the watch cannot have replaced the
      // server by then.
      std::atomic<int> ended{-1};
      log_.set_hook([&](const LogCapture::Line& line) {
        if (line.message.starts_with("Sending polish request to LLM") && ended.load() == -1) {
          ended.store(::kill(standin, c.signal));
        }
      });
      send();
      const bool returned = request.wait_for(60s) == std::future_status::ready;
      log_.set_hook(nullptr);
      ASSERT_TRUE(returned) << "the request still waited 60 s after its server was ended";
      ASSERT_EQ(ended.load(), 0) << "the request was never sent";
    } else {
      send();
      const std::string_view sign =
          c.point == Point::RequestSent ? "request accepted, never" : "reply stalled after";
      ASSERT_TRUE(
          eventually([&] { return stderr_so_far(server).find(sign) != std::string::npos; }, 30s))
          << "the request did not get that far";
      ASSERT_EQ(::kill(standin, c.signal), 0);
    }
    ASSERT_EQ(request.wait_for(60s), std::future_status::ready)
        << "the request still waited 60 s after its server was ended";
    auto answer = request.get();
    EXPECT_FALSE(answer) << described(answer);
    // The record does not wait for ever either: the dead server is reported once the watch
    // looks, the hung one is started again.
    if (c.signal == SIGKILL) {
      ASSERT_TRUE(eventually([&] { return server.failed_flag->load(); }, 30s))
          << "the server's end was never noticed";
      EXPECT_EQ(server.wait_until_ready(35s).error(), "llama-server exited with exit status: 137");
    } else {
      auto waited = std::async(std::launch::async, [&] { return server.wait_until_ready(35s); });
      ASSERT_EQ(waited.wait_for(60s), std::future_status::ready) << "the wait for readiness hung";
      auto restarted = waited.get();
      EXPECT_TRUE(restarted) << restarted.error();
    }
    started = server.start(answering, "m");
    ASSERT_TRUE(started) << started.error();
    ready = server.wait_until_ready(60s);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(described(server.polish_text("hi", "p")), described(std::string("served")));
  };
  // One after the other: each start clears the key folders that no live start holds, and one
  // being made by another start at that moment could be among them.
  for (const auto& c : cases) run(c);
}

// A server that takes long over a request but answers its health checks is left at work: the
// request runs to the chat limit, and the server stays ready.
TEST_F(LlmServerTest, ASlowServerThatAnswersIsNotTakenForHung) {
  auto model =
      write_model(dir_ / "m.gguf", [](gguf::Writer& m) { m.set_bool("standin.hang", true); });
  LlmServer server(standin_dir(), 3s);
  server.health_probe_limit = 200ms;
  ASSERT_NO_FATAL_FAILURE(start_ready(server, model));
  const pid_t wrapper = wrapper_pid(server);
  auto answer = server.polish_text("hello", "p");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("LLM request failed: Timeout")) << answer.error();
  EXPECT_TRUE(server.ready->load());
  EXPECT_EQ(wrapper_pid(server), wrapper);
  EXPECT_TRUE(log_.starting_with("llama-server on port").empty()) << "taken for hung";
}

// After a start failed, a dictation does not start the same model file again: it gets the
// failure at once, and the record says why. A changed file, the end of the back-off, or a start
// that a change of the settings asks for start it again.
TEST_F(LlmServerTest, AFailedStartIsNotRepeatedForEachDictation) {
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  auto manager = model_manager::ModelManager::open(dir_.path());
  const auto path = manager->models_dir() / "llm" / "tiny" / "model.gguf";
  // A server that exits while it loads. The name changes the file's size with its content.
  auto broken = [&](const std::string& name) {
    write_model(path, [&](gguf::Writer& m) {
      m.set_u32("standin.exit_after_ms", 1)
          .set_u32("standin.load_delay_ms", 600'000)
          .set_string("general.name", name);
    });
  };
  broken("tiny");
  manager->set_active_llm_model("tiny");
  LlmServer server(standin_dir());
  auto start = [&](std::string_view reason, AfterFailedStart after) {
    return on_manual_clock(
        *clock, [&, reason] { return start_active_llm_server(*manager, server, reason, after); });
  };
  auto until_failed = [&] {
    return eventually(
        [&] {
          clock->advance(100ms);
          return server.failed_flag->load();
        },
        60s);
  };
  auto first = start("Dictation", AfterFailedStart::Wait);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(until_failed());
  const std::string reason = server.startup_error->get().value_or("");

  server.stop();  // as a Translate pass with polishing off ends
  for (std::string_view mode : {"Translate", "Ask"}) {
    auto again = start(mode, AfterFailedStart::Wait);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(wrapper_pid(server), -1) << mode;
    EXPECT_TRUE(server.failed_flag->load());
    EXPECT_EQ(server.startup_error->get(), reason);
    EXPECT_EQ(server.model_id.get(), "tiny");
    // Answered at once; a wait would run the manual clock on only as far as the test moves it.
    auto waited = on_manual_clock(*clock, [&] { return server.wait_until_ready(35s); });
    ASSERT_TRUE(waited && !*waited);
    EXPECT_EQ(waited->error(), reason);
  }
  EXPECT_TRUE(
      log_.has("Not starting the LLM server for Ask again: its start for tiny failed: " + reason));

  struct Case {
    std::string name;
    std::function<void()> change;
    AfterFailedStart after;
  };
  const Case cases[] = {
      {"a change of the settings", [] {}, AfterFailedStart::StartAgain},
      {"a changed file", [&] { broken("changed"); }, AfterFailedStart::Wait},
      {"the end of the back-off", [&] { clock->advance(kFailedStartBackoff); },
       AfterFailedStart::Wait},
  };
  for (const auto& c : cases) {
    c.change();
    auto again = start("Dictation", c.after);
    ASSERT_TRUE(again && *again) << c.name;
    EXPECT_GT(wrapper_pid(server), 0) << c.name << " did not start the model again";
    ASSERT_TRUE(until_failed()) << c.name;
  }
}

// Once the program has begun to end, no start runs a server.
TEST_F(LlmServerTest, AClosedControllerStartsNoServer) {
  auto manager = model_manager::ModelManager::open(dir_.path());
  write_model(manager->models_dir() / "llm" / "tiny" / "model.gguf");
  manager->set_active_llm_model("tiny");
  LlmServer server(standin_dir());
  ASSERT_TRUE(start_active_llm_server(*manager, server, "Dictation"));
  const pid_t running = wrapper_pid(server);
  server.close();
  EXPECT_FALSE(group_alive(running));
  EXPECT_FALSE(start_active_llm_server(*manager, server, "Translate"));
  EXPECT_FALSE(server.start(manager->models_dir() / "llm" / "tiny" / "model.gguf", "tiny"));
  EXPECT_EQ(wrapper_pid(server), -1);
  server.close();  // whatever the starts above did
  auto waited = server.wait_until_ready(35s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "Quelvo is quitting: the LLM server is not started.");
}

// The orphan clean-up, at start-up and before each start, also removes the key folders of ended
// runs (a killed run cannot remove its own); the folder of a live key stays.
TEST_F(LlmServerTest, TheOrphanCleanUpRemovesTheKeyFoldersOfEndedRuns) {
  const auto runtime = dir_ / "runtime";
  std::filesystem::create_directories(runtime);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  struct Restore {
    const std::optional<std::string>& previous;
    ~Restore() {
      if (previous) {
        ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
      } else {
        ::unsetenv("XDG_RUNTIME_DIR");
      }
    }
  } restore{previous};

  auto live = ServerKey::create();
  ASSERT_TRUE(live) << live.error();
  // What a killed run left: its pid may well run again by now.
  const auto ended = runtime / fmt::format("quelvo-llm-key-{}-a1B2c3", ::getpid());
  quelvo::testing::write_text(ended / "api-key", "0123\n");
  LlmServer(standin_dir()).end_stale_orphans(std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_TRUE(std::filesystem::exists((*live)->file()));
}

TEST_F(LlmServerTest, ServerArgumentsAndEnvironment) {
  auto launch =
      build_launch("/opt/q/llama-server", "/m/a\xff.gguf", 4242, "/run/k/api-key", "/opt/q");
  std::vector<std::string> expected = {"-c",
                                       std::string(kWrapperScript),
                                       "/opt/q/llama-server",
                                       "-m",
                                       "/m/a\xEF\xBF\xBD.gguf",
                                       "--port",
                                       "4242",
                                       "--host",
                                       "127.0.0.1",
                                       "--ctx-size",
                                       "0",
                                       "-ngl",
                                       "99",
                                       "--threads",
                                       "4",
                                       "--reasoning",
                                       "off",
                                       "--chat-template-kwargs",
                                       R"({"enable_thinking": false})",
                                       "--api-key-file",
                                       "/run/k/api-key"};
  EXPECT_EQ(launch.program, "/bin/sh");
  EXPECT_EQ(launch.args, expected);
  const std::string libs = "/opt/q:/opt/q/../Resources/binaries:/opt/q/../Resources/libs";
  std::vector<std::pair<std::string, std::string>> env = {{"DYLD_LIBRARY_PATH", libs},
                                                          {"LD_LIBRARY_PATH", libs}};
  EXPECT_EQ(launch.env, env);
  EXPECT_EQ(library_path("/b", std::filesystem::path("/dev/binaries")),
            "/b:/b/../Resources/binaries:/b/../Resources/libs:/dev/binaries");
}

TEST_F(LlmServerTest, OrphanCleanUpEndsOnlyStaleServers) {
  // A stale "server": a copy of sleep under the server's name, whose parent has gone.
  auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file("/bin/sleep", bin / "llama-server");
  auto parent = util::run_capture(
      "/bin/sh", {"-c", "\"$0\" 600 >/dev/null 2>&1 & echo $!", (bin / "llama-server").string()});
  ASSERT_TRUE(parent);
  const std::string orphan = std::string(util::trim(parent->out));
  auto is_running = [&] {
    std::ifstream stat("/proc/" + orphan + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return stat && state != "Z";
  };
  ASSERT_TRUE(is_running());
  // A live one of ours, with a path that matches too: left alone.
  auto own = util::spawn(bin / "llama-server", {"600"});
  ASSERT_TRUE(own);

  LlmServer(bin).cleanup_stale_orphan_processes();
  EXPECT_FALSE(is_running());
  EXPECT_TRUE(log_.has(
      fmt::format("Found 1 stale llama-server process(es); cleaning them up: [\"{}\"]", orphan)));
  EXPECT_FALSE(own->try_wait().has_value());
  own->kill(SIGKILL);
  own->wait();
}

TEST(OrphanListing, PicksStaleServersAndWrappers) {
  OrphanQuery q{500, 1000, {"/app/bin/llama-server", "/app/bin/llama-server-aarch64-apple-darwin"}};
  const std::vector<platform::ProcessEntry> listing = {
      {1000, 101, 1, "/app/bin/llama-server -m x"},                      // path prefix
      {1000, 102, 1, "/app/bin/llama-server-aarch64-apple-darwin"},      // second name
      {1000, 103, 1, "llama-server"},                                    // bare name
      {1000, 104, 1, "llama-server --port 1"},                           // bare name and blank
      {1000, 105, 1, "(llama-server)"},                                  // in parentheses
      {1000, 106, 1, "llama-serverx"},                                   // another name: kept
      {1000, 107, 1, "/bin/sh -c server=\"$0\" quelvo-llm-wrapper"},    // orphaned wrapper
      {1000, 108, 500, "/bin/sh -c server=\"$0\" quelvo-llm-wrapper"},  // live wrapper
      {1000, 109, 108, "/app/bin/llama-server -m x"},                    // live server
      {1000, 500, 1, "/app/bin/llama-server"},                           // the program itself
      {1001, 110, 1, "/app/bin/llama-server -m x"},                      // another user's
      {1000, 111, 1, ""},                                                // no command
      {1000, 112, 1, "/usr/bin/llama-server -m x"},                      // elsewhere, not bare
      {1000, 113, 1, "/opt/other/llama-server-aarch64-apple-darwin"},
      {1000, 114, 1, "  llama-server  \t  -v"},  // runs of blanks count as one
      {1000, 115, 1, "llama-server\xff -v"},     // not UTF-8: replaced, so no bare name
  };
  std::vector<std::string> expected = {"101", "102", "103", "104", "105", "107", "114"};
  EXPECT_EQ(find_stale_orphans(listing, q), expected);
}

}  // namespace
}  // namespace quelvo::llm_server
