// The whole program on the virtual backend: start-up order, the command bridge, the main window,
// and the one-time clean-up from an exit request and from termination signals.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "lib/run.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_shell.h"
#include "platform/virtual/virtual_status_bar.h"
#include "testing/child_wait.h"
#include "testing/temp_dir.h"
#include "testing/tiny_llm.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/text.h"

namespace quelvo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::wait_for_exit;
using namespace std::chrono_literals;

std::string latest_log(const std::filesystem::path& data) {
  auto latest = log::find_latest_log_file(data / "dev.quelvo.app" / "logs");
  return latest ? read_text(*latest) : "";
}

// Waits (bounded) until the newest log file contains `text`. The bound is generous: an
// instrumented build on a loaded machine takes several seconds to reach its run loop.
bool wait_for_log(const std::filesystem::path& data, std::string_view text) {
  for (int i = 0; i < 3000; ++i) {
    if (latest_log(data).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Ends the program with SIGTERM; true when it ended within the bound with status 0.
::testing::AssertionResult terminates_cleanly(util::Child& child) {
  if (!child.kill(SIGTERM)) return ::testing::AssertionFailure() << "SIGTERM could not be sent";
  auto status = wait_for_exit(child);
  if (!status) return ::testing::AssertionFailure() << "still running 30 s after SIGTERM";
  if (!status->success()) return ::testing::AssertionFailure() << status->describe();
  return ::testing::AssertionSuccess();
}

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// The positions of `lines` in the log must be increasing.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    auto pos = log.find(line, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = pos;
  }
}

// A loopback address nothing listens on: the launch catalogue refresh fails at once.
constexpr const char* kClosedPort = "http://127.0.0.1:9";

// `blocked`: signals the program starts with blocked, as a parent may leave them.
util::Child start_quelvo(const TempDir& dir, std::vector<int> blocked = {},
                         const std::filesystem::path& program = QUELVO_EXE) {
  util::SpawnOptions opts;
  std::filesystem::create_directories(dir / "runtime");
  opts.env = {{"XDG_DATA_HOME", (dir / "data").string()},
              {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
              {"HOME", dir.path().string()},
              {"QUELVO_BACKEND", "virtual"},
              {"QUELVO_CATALOGUE_BASE_URL", kClosedPort}};
  opts.err = util::Stdio::Null;
  opts.blocked_signals = std::move(blocked);
  auto child = util::spawn(program, {}, opts);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

TEST(Startup, SignalsRunTheCleanUpOnceAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    auto child = start_quelvo(dir);
    ASSERT_TRUE(wait_for_log(dir / "data", "Main window shown via launch"));
    ASSERT_TRUE(child.kill(sig));
    ASSERT_TRUE(child.kill(sig));  // a second signal during the clean-up changes nothing
    auto status = wait_for_exit(child);
    ASSERT_TRUE(status) << "still running 30 s after the signals";
    EXPECT_TRUE(status->success()) << status->describe();
    std::string log = latest_log(dir / "data");
    auto logs_dir = dir / "data" / "dev.quelvo.app" / "logs";
    expect_in_order(
        log, {"[INFO] quelvo_app_lib \u2014 Log file: \"" + logs_dir.string(),
              "Quelvo version: 0.5.9 (release)",
              std::string("Quelvo executable: \"") + QUELVO_EXE + "\"",
              "LLM binaries directory: \"" +
                  std::filesystem::path(QUELVO_EXE).parent_path().string() + "\"",
              "Main window shown via launch", "App exit requested, cleaning up Quelvo resources"});
    EXPECT_EQ(count(log, "App exit requested"), 1u);
  }
}

TEST(Startup, AWaylandSessionWithoutX11SaysSoAndRunsHeadless) {
  TempDir dir;
  util::SpawnOptions opts;
  opts.env = {{"XDG_DATA_HOME", (dir / "data").string()},
              {"HOME", dir.path().string()},
              {"WAYLAND_DISPLAY", "wayland-0"},
              {"DISPLAY", ""},
              {"QUELVO_BACKEND", ""},
              {"QUELVO_CATALOGUE_BASE_URL", kClosedPort}};
  opts.err = util::Stdio::Null;
  auto child = util::spawn(QUELVO_EXE, {}, opts);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_for_log(dir / "data", "Main window shown via launch"))
      << latest_log(dir / "data");
  EXPECT_TRUE(terminates_cleanly(*child));
  std::string log = latest_log(dir / "data");
  EXPECT_EQ(count(log,
                  "[WARN] quelvo_app_lib \u2014 Wayland session without X11 (WAYLAND_DISPLAY "
                  "is set, DISPLAY is not): Quelvo needs X11 or XWayland, so it runs "
                  "headless on the virtual desktop"),
            1u)
      << log;
}

// The Linux backend is a module beside the executable. An automatic choice of it (a display is
// named) that cannot be had says why in one log line and runs headless: without the module the
// line carries what dlerror() says; with it the module is opened and its shell finds no display.
TEST(Startup, AnUnavailableLinuxBackendIsLoggedAndTheProgramRunsHeadless) {
  if (std::string_view(QUELVO_LINUX_MODULE_FILE).empty()) GTEST_SKIP() << "no Linux backend";
  if (std::string_view(QUELVO_DEFAULT_BACKEND) != "auto")
    GTEST_SKIP() << "this build chooses the " << QUELVO_DEFAULT_BACKEND << " backend itself";
  const std::filesystem::path module = QUELVO_LINUX_MODULE_FILE;
  for (bool beside : {false, true}) {
    TempDir dir;
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(QUELVO_EXE, bin / "quelvo");
    if (beside) std::filesystem::copy_file(module, bin / module.filename());
    const std::string reason =
        beside ? "GTK could not open the display"
               : "its module could not be opened: " + (bin / module.filename()).string() +
                     ": cannot open shared object file";
    util::SpawnOptions opts;
    opts.env = {{"XDG_DATA_HOME", (dir / "data").string()},
                {"HOME", dir.path().string()},
                {"DISPLAY", ":9999"},
                {"QUELVO_BACKEND", ""},
                {"QUELVO_CATALOGUE_BASE_URL", kClosedPort}};
    opts.err = util::Stdio::Null;
    auto child = util::spawn(bin / "quelvo", {}, opts);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(wait_for_log(dir / "data", "Main window shown via launch"))
        << "module beside: " << beside << "\n"
        << latest_log(dir / "data");
    EXPECT_TRUE(terminates_cleanly(*child));
    std::string log = latest_log(dir / "data");
    EXPECT_EQ(
        count(log, "[WARN] quelvo_app_lib \u2014 The linux backend is not available (" + reason),
        1u)
        << log;
    EXPECT_EQ(count(log, "running headless."), 1u) << log;
  }
}

TEST(Startup, StaleServersAreEndedBeforeTheRunLoop) {
  // A left-behind wrapper: its command line holds the wrapper's name, and its parent is gone.
  // Any other start of the program by this user (another suite running at the same time) may end
  // it first, so a round where this start found nothing is tried again.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    TempDir dir;
    auto fake = dir / "quelvo-llm-wrapper";
    std::filesystem::copy_file("/bin/sleep", fake);
    auto started =
        util::run_capture("/bin/sh", {"-c", "\"$0\" 600 >/dev/null 2>&1 & echo $!", fake.string()});
    ASSERT_TRUE(started);
    const std::string orphan = std::string(util::trim(started->out));
    auto child = start_quelvo(dir);
    ASSERT_TRUE(wait_for_log(dir / "data", "Main window shown via launch"));
    // Its listing and both signals come before the run loop, so it is gone by now.
    std::string stat = read_text(std::filesystem::path("/proc") / orphan / "stat");
    auto close = stat.rfind(')');
    const bool gone = stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                                       stat[close + 2] == 'Z');
    // Only the pid its own shell printed, and only a real one: kill(0) or kill(-1) would reach
    // far more than the orphan.
    const pid_t orphan_pid =
        orphan.find_first_not_of("0123456789") == std::string::npos && !orphan.empty()
            ? static_cast<pid_t>(std::stol(orphan))
            : 0;
    ASSERT_GT(orphan_pid, 0) << "the shell printed no pid: " << orphan;
    if (!gone) ::kill(orphan_pid, SIGKILL);
    EXPECT_TRUE(gone) << "the stale process was still running when the run loop started";
    EXPECT_TRUE(terminates_cleanly(child));
    const std::string log = latest_log(dir / "data");
    const std::string found =
        "Found 1 stale llama-server process(es); cleaning them up: [\"" + orphan + "\"]";
    if (log.find(found) == std::string::npos && attempt < kAttempts) continue;
    expect_in_order(log, {"LLM binaries directory: ", found, "Main window shown via launch"});
    return;
  }
}

// An update install that was ended before it finished (a kill, a crash) leaves its staging folder
// beside the installed folder: the next start of the program from that folder removes it, says so
// in its log, and leaves the staging of an install that still runs.
TEST(Startup, WhatAnInterruptedInstallLeftIsRemovedAtStart) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path install = dir / "apps" / "quelvo";
  fs::create_directories(install);
  fs::copy_file(QUELVO_EXE, install / "quelvo");
  const std::string prefix = ".quelvo.update-";
  // The staging of an install in this process, which runs on.
  auto live = util::make_scratch_folder(install.parent_path(), prefix);
  ASSERT_TRUE(live) << live.error();
  // The staging of an install in a process that ended in the middle of it.
  const pid_t installer = ::fork();
  if (installer == 0) {
    auto made = util::make_scratch_folder(install.parent_path(), prefix);
    if (made) testing::write_text(made->path() / "unpacked" / "quelvo-app-0.6.0" / "quelvo", "x");
    ::_exit(made ? 0 : 1);
  }
  ASSERT_GT(installer, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(installer, &status, 0), installer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::path ended;
  for (const auto& e : fs::directory_iterator(install.parent_path())) {
    if (e.path().filename().string().starts_with(prefix) && e.path() != live->path())
      ended = e.path();
  }
  ASSERT_FALSE(ended.empty()) << "the ended install left no staging folder";

  auto child = start_quelvo(dir, {}, install / "quelvo");
  ASSERT_TRUE(wait_for_log(dir / "data", "Main window shown via launch"))
      << latest_log(dir / "data");
  EXPECT_TRUE(terminates_cleanly(child));
  const std::string log = latest_log(dir / "data");
  EXPECT_FALSE(fs::exists(ended)) << ended << " is still there; the log:\n" << log;
  EXPECT_TRUE(fs::is_directory(live->path())) << "the staging of a running install was removed";
  expect_in_order(log, {"Removed what an interrupted update left: " + ended.string(),
                        "Main window shown via launch"});
  EXPECT_EQ(log.find("Removed what an interrupted update left: " + live->path().string()),
            std::string::npos);
}

// The pids of running (not zombie) processes whose command line names `needle`.
std::vector<int> processes_named(std::string_view needle) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(Startup, PolishingOnStartsTheLlmServerAndTheCleanUpEndsIt) {
  TempDir dir;
  auto app_dir = dir / "data" / "dev.quelvo.app";
  std::filesystem::create_directories(app_dir / "models" / "llm" / "tiny-llm");
  auto model = app_dir / "models" / "llm" / "tiny-llm" / "tiny-llm.gguf";
  // The real llama-server beside the program loads it.
  auto written = testing::write_tiny_llm(model);
  ASSERT_TRUE(written) << written.error();
  testing::write_text(app_dir / "config.json",
                      R"({"llm_polish_enabled": true, "active_llm_model": "tiny-llm"})");

  auto child = start_quelvo(dir);
  ASSERT_TRUE(wait_for_log(dir / "data", "llama-server ready on port"));
  EXPECT_FALSE(processes_named(model.string()).empty());
  EXPECT_TRUE(terminates_cleanly(child));
  std::string log = latest_log(dir / "data");
  // Readiness is reported by the health-check thread, at no fixed place in the order.
  expect_in_order(
      log, {"Starting active LLM server for app startup: tiny-llm", "Main window shown via launch",
            "App exit requested, cleaning up Quelvo resources", "Stopping llama-server"});
  EXPECT_TRUE(processes_named(model.string()).empty());
}

// The names in a folder.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    out.push_back(e.path().filename());
  }
  return out;
}

// A termination signal at any moment of the start-up ends the program as a Quit does: status 0,
// no LLM server and no key folder left behind.
TEST(Startup, ASignalDuringTheStartUpEndsItCleanly) {
  struct Case {
    std::string name;
    std::vector<int> blocked;  // at the program's start
    std::string signal_after;  // a log line; empty: right after the spawn
  };
  const Case cases[] = {
      // Blocked, the signal waits until the program lets it through: it arrives at the very
      // beginning, whatever the machine's load.
      {"right after the spawn", {SIGTERM}, ""},
      {"once the LLM server is being started", {}, "Starting active LLM server for app startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto app_dir = dir / "data" / "dev.quelvo.app";
    auto model = app_dir / "models" / "llm" / "tiny-llm" / "tiny-llm.gguf";
    std::filesystem::create_directories(model.parent_path());
    auto written = testing::write_tiny_llm(model);
    ASSERT_TRUE(written) << written.error();
    testing::write_text(app_dir / "config.json",
                        R"({"llm_polish_enabled": true, "active_llm_model": "tiny-llm"})");
    auto child = start_quelvo(dir, c.blocked);
    if (!c.signal_after.empty()) {
      ASSERT_TRUE(wait_for_log(dir / "data", c.signal_after));
    }
    EXPECT_TRUE(terminates_cleanly(child));
    EXPECT_EQ(names_in(dir / "runtime"), std::vector<std::string>{}) << latest_log(dir / "data");
    EXPECT_TRUE(processes_named(model.string()).empty());
  }
}

// A killed run cannot remove its LLM server's key folder: the next start-up does, also when it
// starts no server.
TEST(Startup, TheKeyFoldersOfEndedRunsAreRemoved) {
  TempDir dir;
  const auto ended = dir / "runtime" / "quelvo-llm-key-999999-a1B2c3";
  testing::write_text(ended / "api-key", "0123\n");
  auto child = start_quelvo(dir);
  ASSERT_TRUE(wait_for_log(dir / "data", "Main window shown via launch"));
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_TRUE(terminates_cleanly(child));
}

TEST(Startup, UnusableSettingsAreKeptAsideAndReported) {
  TempDir dir;
  testing::write_text(dir / "data" / "dev.quelvo.app" / "config.json", "{\"ask_prompt\": 5}");
  auto child = start_quelvo(dir);
  ASSERT_TRUE(wait_for_log(dir / "data", "Main window shown via launch"));
  EXPECT_TRUE(terminates_cleanly(child));
  std::string log = latest_log(dir / "data");
  EXPECT_NE(log.find("[WARN] quelvo_app_lib::model_manager \u2014 Settings file"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_text(dir / "data" / "dev.quelvo.app" / "config.json.unreadable"),
            "{\"ask_prompt\": 5}");
}

// The updater's settings are checked before any window exists: an endpoint that is not https
// stops the start-up with the refusal on standard error, and one that is starts the program.
TEST(Startup, AnUpdaterEndpointThatIsNotHttpsStopsTheStartUp) {
#if !QUELVO_UPDATER_OVERRIDES
  GTEST_SKIP() << "this build takes the updater's host from the build only";
#endif
  for (const char* host : {"http://127.0.0.1:9", "https://127.0.0.1:9"}) {
    SCOPED_TRACE(host);
    const bool refused = std::string_view(host).starts_with("http:");
    TempDir dir;
    util::SpawnOptions opts;
    opts.env = {{"XDG_DATA_HOME", (dir / "data").string()},
                {"HOME", dir.path().string()},
                {"QUELVO_BACKEND", "virtual"},
                {"QUELVO_CATALOGUE_BASE_URL", kClosedPort},
                {"QUELVO_UPDATER_HOST", host}};
    opts.err = refused ? util::Stdio::Pipe : util::Stdio::Null;
    auto child = util::spawn(QUELVO_EXE, {}, opts);
    ASSERT_TRUE(child) << child.error();
    if (!refused) {
      ASSERT_TRUE(wait_for_log(dir / "data", "Main window shown via launch"))
          << latest_log(dir / "data");
      ASSERT_TRUE(child->kill(SIGTERM));
    }
    auto status = wait_for_exit(*child, 10s);
    ASSERT_TRUE(status) << "the program did not end within 10 s";
    if (refused) {
      EXPECT_EQ(status->describe(), "exit status: 1");
      // The log's lines come first; the refusal is the last line.
      const std::string err = util::read_all(child->stderr_fd());
      EXPECT_TRUE(
          err.ends_with("\nerror while building the application: The configured updater "
                        "endpoint must use a secure protocol like `https`.\n"))
          << err;
      EXPECT_EQ(latest_log(dir / "data").find("Main window shown"), std::string::npos);
    } else {
      EXPECT_TRUE(status->success()) << status->describe();
    }
  }
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("QUELVO_CATALOGUE_BASE_URL", kClosedPort, 1);
    ::setenv("XDG_DOWNLOAD_DIR", (dir_ / "Downloads").c_str(), 1);
    std::filesystem::create_directories(dir_ / "Downloads");
    // The platform is made on the thread that runs the program, as `main` does: that thread is
    // the shell's main thread from the start, also for the windows made before the loop runs.
    auto made = std::make_shared<std::promise<std::shared_ptr<platform::VirtualShell>>>();
    auto shell = made->get_future();
    runner_ = std::thread([this, made] {
      auto p = platform::create("virtual");
      if (!p) {
        made->set_value(nullptr);
        return;
      }
      platform::install(*p);
      made->set_value(std::static_pointer_cast<platform::VirtualShell>((*p)->shell));
      exit_code_ = run();
    });
    ASSERT_EQ(shell.wait_for(10s), std::future_status::ready) << "no platform within 10 s";
    shell_ = shell.get();
    ASSERT_TRUE(shell_) << "the virtual platform could not be made";
    ASSERT_TRUE(shell_->wait_until_running(10s));
  }
  void TearDown() override {
    if (runner_.joinable()) {
      if (shell_) shell_->request_exit();
      runner_.join();
    }
  }
  Result<util::Json> invoke(std::string name, util::Json args = util::Json::object()) {
    auto f = shell_->invoke("main", std::move(name), std::move(args));
    if (f.wait_for(10s) != std::future_status::ready) return fail("no answer");
    return f.get();
  }

  TempDir dir_;
  std::shared_ptr<platform::VirtualShell> shell_;
  std::thread runner_;
  int exit_code_ = -1;
};

TEST_F(InProcess, ExitRequestsRunTheCleanUpOnceAndEndTheLoop) {
  shell_->request_exit();
  shell_->request_exit();  // a quit followed by a second exit event
  runner_.join();
  EXPECT_EQ(exit_code_, 0);
  std::string log = latest_log(dir_ / "data");
  EXPECT_EQ(count(log, "App exit requested, cleaning up Quelvo resources"), 1u);
}

TEST_F(InProcess, TheStatusBarQuitItemRunsTheCleanUpAndEndsTheLoop) {
  auto bar = std::static_pointer_cast<platform::VirtualStatusBar>(platform::current().status_bar);
  ASSERT_TRUE(bar->icon("main")) << "the setup step builds the status-bar icon";
  ASSERT_TRUE(bar->select("main", "quit"));
  runner_.join();
  EXPECT_EQ(exit_code_, 0);
  std::string log = latest_log(dir_ / "data");
  EXPECT_EQ(count(log, "System tray icon created"), 1u);
  EXPECT_EQ(count(log, "App exit requested, cleaning up Quelvo resources"), 1u);
}

TEST_F(InProcess, TheCleanUpEndsTheProgramsOtherChildren) {
  // A child the program started and nothing else ends: the clean-up's TERM to every direct
  // child ends it (TERM, so the later KILL is not what did it); other processes are left alone.
  // The toolkit's own processes (the web engine's) are spared: the shell ends them with its
  // views, and a signal from outside would make the engine report a crash.
  const auto toolkit_program = dir_ / "webkit2gtk-4.1" / "WebKitWebProcess";
  std::filesystem::create_directories(toolkit_program.parent_path());
  std::filesystem::copy_file("/bin/sleep", toolkit_program);
  shell_->set_toolkit_processes(
      [](std::string_view command) { return command.find("WebKitWebProcess") != command.npos; });
  auto child = util::spawn("/bin/sleep", {"600"});
  ASSERT_TRUE(child) << child.error();
  auto toolkit = util::spawn(toolkit_program, {"600"});
  ASSERT_TRUE(toolkit) << toolkit.error();
  shell_->request_exit();
  runner_.join();
  auto status = wait_for_exit(*child, 5s);
  ASSERT_TRUE(status) << "the child was still running 5 s after the clean-up";
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM) << status->describe();
  // The clean-up's KILL went out before the loop ended: a process it reached ends at once.
  EXPECT_FALSE(wait_for_exit(*toolkit, 1s)) << "the clean-up signalled the toolkit's process";
}

TEST_F(InProcess, MainWindowIsShownAtLaunchAndCloseOnlyHidesIt) {
  auto main = shell_->window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  shell_->request_close("main");
  ASSERT_TRUE(invoke("get_app_enabled"));  // a round trip through the run loop
  main = shell_->window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(wait_for_log(dir_ / "data", "Main window hidden (close intercepted)"));
  shell_->reopen();
  ASSERT_TRUE(invoke("get_app_enabled"));
  EXPECT_TRUE(shell_->window("main")->visible);
  EXPECT_TRUE(wait_for_log(dir_ / "data", "Main window shown via dock reopen"));
}

TEST_F(InProcess, PagesReachTheCommandsThroughTheBridge) {
  EXPECT_EQ(invoke("get_Status").error(), "Command get_Status not found");
  EXPECT_EQ(*invoke("set_onboarding_completed", {{"completed", true}}), util::Json(nullptr));
  EXPECT_EQ(*invoke("get_onboarding_completed"), util::Json(true));
  auto path = invoke("get_log_file_path");
  ASSERT_TRUE(path);
  EXPECT_TRUE(
      path->get<std::string>().starts_with((dir_ / "data" / "dev.quelvo.app" / "logs").string()));
  auto content = invoke("get_all_log_content");
  ASSERT_TRUE(content);
  auto saved =
      invoke("save_file_to_downloads", {{"filename", "quelvo.log"}, {"content", *content}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_text(dir_ / "Downloads" / "quelvo.log"), content->get<std::string>());
}

}  // namespace
}  // namespace quelvo
