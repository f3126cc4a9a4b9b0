#include "lib/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/app_config.h"
#include "lib/commands.h"
#include "lib/hotkeys.h"
#include "lib/model_commands.h"
#include "lib/native_hotkeys.h"
#include "lib/page_operations.h"
#include "lib/pipeline.h"
#include "lib/recording.h"
#include "lib/tray.h"
#include "llm_server/llm_server.h"
#include "log/log.h"
#include "overlay/click_capture.h"
#include "overlay/overlay.h"
#include "overlay/result_state.h"
#include "platform/platform.h"
#include "util/memory.h"
#include "util/text.h"
#include "util/thread.h"

namespace quelvo {
namespace {

using log::kTargetApp;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr std::string_view kServerInDevFolder = "llama-server-aarch64-apple-darwin";
constexpr auto kChildKillDelay = std::chrono::milliseconds(150);
// How long a termination signal waits for the run loop to end before the process ends anyway.
constexpr auto kSignalExitLimit = std::chrono::seconds(10);
// How long the clean-up waits for the audio system's start in progress before the process ends.
constexpr auto kAudioSettleLimit = std::chrono::milliseconds(3000);

// Signalled once the clean-up has finished, so that a signal arriving while the main thread
// cleans up waits for it before the process ends.
std::mutex g_cleanup_mutex;
std::condition_variable g_cleanup_cv;
bool g_cleanup_done = false;

// Self-pipe that the signal handler writes to; the signal thread reads it.
int g_signal_pipe[2] = {-1, -1};

// What a termination signal finds: during start-up the main thread ends the start-up itself at
// its next step (the signal thread only stops the LLM server, so that none starts); once the run
// loop runs, the signal thread cleans up and ends the loop.
struct Termination {
  bool signalled = false;
  std::shared_ptr<llm_server::LlmServer> server;                           // from its creation on
  std::optional<std::pair<AppHandle, std::shared_ptr<AppState>>> running;  // in the run loop
};
std::mutex g_termination_mutex;
Termination g_termination;

bool termination_signalled() {
  std::lock_guard lock(g_termination_mutex);
  return g_termination.signalled;
}

void on_termination_signal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);  // async-signal-safe wake-up
  (void)ignored;
  errno = saved;
}

// Sends `signal` to every direct child of the program (what "pkill -P {own pid}" matches),
// found in the platform's process listing rather than by starting pkill, whose own scan of the
// machine costs hundreds of milliseconds on a loaded one. A failing listing or signal is ignored.
// The program's own helpers and the LLM server's remains; the toolkit's processes (WebKit's)
// are left to the shell, which ends them with its views.
void kill_children(const AppHandle& app, int signal) {
  const pid_t own = ::getpid();
  auto children = app.platform->processes->list_children(own);
  if (!children) return;
  for (const auto& child : *children) {
    if (!app.shell().is_toolkit_process(child.command)) (void)::kill(child.pid, signal);
  }
}

void on_signal_thread() {
  char byte;
  while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::optional<std::pair<AppHandle, std::shared_ptr<AppState>>> running;
  std::shared_ptr<llm_server::LlmServer> server;
  {
    std::lock_guard lock(g_termination_mutex);
    g_termination.signalled = true;
    running = g_termination.running;
    server = g_termination.server;
  }
  if (running) {
    cleanup_app_processes(running->first, running->second);
    {
      std::unique_lock lock(g_cleanup_mutex);
      g_cleanup_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_cleanup_done; });
    }
    // The program ends the way a Quit ends it: the run loop returns and the shell ends its
    // views, and with them the toolkit's processes; the process then ends with status 0.
    running->first.shell().request_exit(0);
  } else if (server) {
    // The start-up ends at its next step; meanwhile no LLM server may start.
    server->close();
  }
  // A loop or a start-up step that does not end in time is not waited for.
  std::this_thread::sleep_for(kSignalExitLimit);
  log::warn(kTargetApp, "The program did not end within {} s of the signal; exiting",
            std::chrono::duration_cast<std::chrono::seconds>(kSignalExitLimit).count());
  std::fflush(nullptr);
  ::_exit(0);
}

// Installed before anything that takes time, so that a termination signal at any moment of the
// start-up ends the program as a Quit does (status 0, no server or key folder left), never by
// the signal's default action. A parent may have started the program with the signals blocked:
// they are let through, as nothing else would end the program.
Status install_signal_handler() {
  static std::once_flag once;
  static Status installed;
  std::call_once(once, [] {
    installed = []() -> Status {
      if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::strerror(errno));
      // The read end blocks; only the handler's write end must never block.
      int flags = ::fcntl(g_signal_pipe[0], F_GETFL);
      ::fcntl(g_signal_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
      struct sigaction sa {};
      sa.sa_handler = on_termination_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
        return fail(std::strerror(errno));
      }
      TRY(util::spawn_detached("signal-cleanup", on_signal_thread));
      sigset_t wanted;
      sigemptyset(&wanted);
      sigaddset(&wanted, SIGINT);
      sigaddset(&wanted, SIGTERM);
      ::pthread_sigmask(SIG_UNBLOCK, &wanted, nullptr);
      return {};
    }();
  });
  return installed;
}

// Ends a start-up that a termination signal interrupted: the clean-up a Quit runs, for what
// exists so far.
int end_interrupted_startup(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  log::info(kTargetApp, "Termination signal during start-up; ending");
  std::shared_ptr<llm_server::LlmServer> server;
  {
    std::lock_guard lock(g_termination_mutex);
    server = g_termination.server;
  }
  if (server) server->close();
  if (state) cleanup_app_processes(app, state);
  return 0;
}

void main_window_close_handler(const AppHandle& app, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  event.prevent_close = true;
  (void)app.shell().hide("main");
  log::info(kTargetApp, "Main window hidden (close intercepted)");
}

Status setup_hook(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  {
    // From here on a termination signal is the signal thread's to handle; one that came before
    // ends the loop at once.
    std::lock_guard lock(g_termination_mutex);
    if (g_termination.signalled) {
      app.shell().request_exit(0);
      return {};
    }
    g_termination.running.emplace(app, state);
  }
  // The status-bar menu first, then the overlay window and its click listener.
  TRY(setup_tray(app, state));
  overlay::ensure_overlay_window(app.platform);
  overlay::ensure_overlay_close_click_listener(
      app.platform, [app, state] { dismiss_overlay_internal(app, state, "global close click"); });
  if (app.shell().has_window("main")) {
    reveal_main_window(app, "launch");
    app.shell().on_window_event(
        "main", [app](platform::WindowEvent& event) { main_window_close_handler(app, event); });
  }
  // 4. The catalogue refresh at launch, on a thread of its own.
  model_commands::start_catalogue_refresh(state->model_manager);
  ensure_native_fn_listener(app, state);
  log::info(kTargetApp, "Fn key listener installed");
  route_stored_hotkeys(app, state);
  return {};
}

void run_event_handler(const AppHandle& app, const std::shared_ptr<AppState>& state,
                       platform::RunEvent event) {
  switch (event) {
    case platform::RunEvent::ExitRequested:
    case platform::RunEvent::Exit:
      cleanup_app_processes(app, state);
      break;
    case platform::RunEvent::Reopen:
      if (overlay::RESULT_SHOWING.load()) {
        log::info(kTargetApp, "Ignoring dock reopen while result overlay is showing");
      } else {
        reveal_main_window(app, "dock reopen");
      }
      break;
  }
}

}  // namespace

std::filesystem::path choose_binaries_dir(const std::optional<std::filesystem::path>& exe_path,
                                          std::string_view dev_dir) {
  if (!dev_dir.empty()) {
    auto candidate = std::filesystem::path(dev_dir) / "binaries";
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate / kServerInDevFolder, ec)) return candidate;
  }
  if (exe_path && exe_path->has_parent_path()) return exe_path->parent_path();
  return ".";
}

void reveal_main_window(const AppHandle& app, std::string_view reason) {
  auto& shell = app.shell();
  if (!shell.has_window("main")) {
    log::warn(kTargetApp, "Main window not found while handling {}", reason);
    return;
  }
  (void)shell.show("main");
  (void)shell.unminimize("main");
  (void)shell.focus("main");
  log::info(kTargetApp, "Main window shown via {}", reason);
}

void cleanup_app_processes(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  bool expected = false;
  if (!state->cleanup_started->compare_exchange_strong(expected, true)) return;
  log::info(kTargetApp, "App exit requested, cleaning up Quelvo resources");

  // A dictation being processed ends as a dismissed one: nothing of it lands during shut-down.
  cancel_processing_and_hide(app, *state);
  state->is_recording->set(false);
  state->recording_started_at->set(std::nullopt);
  state->recording_app_context->set(std::nullopt);
  state->recording_generation->fetch_add(1);
  state->press_started_at->set(std::nullopt);

  // Closed, not only stopped: a dictation whose LLM step comes later starts no server now.
  if (state->llm_server) state->llm_server->close();
  (void)state->recorder->lock()->stop();
  if (auto host = app.platform->audio_host) host->settle_before_exit(kAudioSettleLimit);

  state->recognizer->lock()->unload();

  app.shell().mark_ending();
  kill_children(app, SIGTERM);
  std::this_thread::sleep_for(kChildKillDelay);
  kill_children(app, SIGKILL);

  std::lock_guard lock(g_cleanup_mutex);
  g_cleanup_done = true;
  g_cleanup_cv.notify_all();
}

std::string usage_text() {
  return fmt::format(
      "usage: {}\n"
      "\n"
      "  --backend virtual|linux|auto  the platform backend: the X11 desktop (linux), a headless\n"
      "                                virtual desktop (virtual), or linux when a display is open\n"
      "  --automation                  let a WebDriver session drive the settings window\n"
      "  --help                        print this text and exit\n"
      "  --version                     print the version and exit\n",
      kUsageLine);
}

std::string version_text() {
  return fmt::format("{} {}\n", kProductName, kAppVersion);
}

Result<RunOptions> parse_run_options(std::span<const std::string> args) {
  RunOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--automation") {
      options.automation = true;
    } else if (arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--backend" || arg.starts_with("--backend=")) {
      std::string value;
      if (arg == "--backend") {
        if (i + 1 >= args.size()) return fail("--backend needs a value: virtual, linux or auto");
        value = args[++i];
      } else {
        value = std::string(arg.substr(std::string_view("--backend=").size()));
      }
      if (value != "virtual" && value != "linux" && value != "auto") {
        return fail(fmt::format("unknown backend \"{}\" (use virtual, linux or auto)", value));
      }
      options.backend = value;
    } else {
      return fail(fmt::format("unknown option \"{}\"", arg));
    }
  }
  return options;
}

namespace {
#if QUELVO_TEST_OVERRIDES
// Test builds only: with QUELVO_TEST_HOLD_PLATFORM_CREATION naming a file, the platform's creation
// makes that file and then waits, at most a minute, for a termination signal. A test can then
// signal the program while it is inside the creation, however loaded the machine.
void hold_platform_creation_for_tests() {
  const char* marker = std::getenv("QUELVO_TEST_HOLD_PLATFORM_CREATION");
  if (!marker || !*marker) return;
  if (FILE* made = std::fopen(marker, "w")) std::fclose(made);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!termination_signalled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
#endif

// The backend the options choose; an automatic choice of the GTK backend falls back to the
// virtual one when it cannot be had (its module cannot be opened, no display can be opened).
// `fallback` then says why, for the log once it is open.
Result<std::shared_ptr<platform::Platform>> create_platform(const RunOptions& options,
                                                            std::optional<std::string>& fallback) {
  // An empty $QUELVO_BACKEND counts as unset, as in choose_backend.
  const char* env = std::getenv("QUELVO_BACKEND");
  bool automatic = !options.backend && !(env && *env);
  auto name = platform::choose_backend(options.backend);
#if QUELVO_TEST_OVERRIDES
  hold_platform_creation_for_tests();
#endif
  auto created = platform::create(name);
  if (!created && automatic && name != "virtual") {
    fallback = fmt::format("The {} backend is not available ({}); running headless.", name,
                           created.error());
    return platform::create("virtual");
  }
  return created;
}
}  // namespace

int run(const RunOptions& options) {
  // Before any thread starts: a recording's audio thread and a dictation's pipeline thread are
  // new threads each time, and unbounded they leave one malloc heap each behind.
  util::limit_malloc_arenas(util::kProgramMallocArenas);
  // The backend's start (the audio system's among it) logs before the log file is opened.
  log::hold_until_installed();
  const Status signals = install_signal_handler();
  std::optional<std::string> backend_fallback;
  if (!platform::installed()) {
    auto created = create_platform(options, backend_fallback);
    if (!created) {
      std::fprintf(stderr, "Failed to create the platform backend: %s\n", created.error().c_str());
      return 1;
    }
    platform::install(*created);
  }
  AppHandle app{std::shared_ptr<platform::Platform>(&platform::current(), [](auto*) {})};

  // A second launch only brings the running instance's main window to the front; it touches no
  // file and no process of the running one.
  if (auto role = app.shell().claim_single_instance(kAppIdentifier); !role) {
    std::fprintf(stderr, "Single-instance check failed, running anyway: %s\n",
                 role.error().c_str());
    log::warn(kTargetApp, "Single-instance check failed, running anyway: {}", role.error());
  } else if (*role == platform::InstanceRole::Secondary) {
    std::fprintf(stderr, "Quelvo is already running; its main window was shown.\n");
    return 0;
  }

  // The LLM server controller, and the search for servers an earlier run left behind. The
  // search reads the processes of the machine and logs nothing, so it runs on a thread of its own
  // from here on, beside the steps below; what it found is logged and ended at step 6's place in
  // the order, before the first later step that may log or end a process.
  auto exe = app.platform->os->executable_path();
  std::optional<std::filesystem::path> exe_path;
  if (exe) exe_path = *exe;
  auto binaries_dir = choose_binaries_dir(exe_path, QUELVO_DEV_BINARIES_DIR);
  auto llm_server = llm_server::LlmServer::create(binaries_dir);
  {
    std::lock_guard lock(g_termination_mutex);
    g_termination.server = llm_server;
    if (g_termination.signalled) llm_server->close();
  }
  Result<std::vector<std::string>> stale_orphans = std::vector<std::string>{};
  std::jthread orphan_scan;
  try {
    orphan_scan = std::jthread([server = llm_server, &stale_orphans] {
      util::set_thread_name("orphan-scan");
      stale_orphans = server->find_stale_orphans();
    });
  } catch (const std::system_error&) {
    stale_orphans = llm_server->find_stale_orphans();
  }
  bool orphans_ended = false;
  auto finish_orphan_scan = [&] {
    if (orphans_ended) return;
    orphans_ended = true;
    if (orphan_scan.joinable()) orphan_scan.join();
    llm_server->end_stale_orphans(stale_orphans);
  };

  // A termination signal that came during a step of the start-up ends it after that step.
  std::shared_ptr<AppState> state;
  auto interrupted = [&] {
    if (!termination_signalled()) return false;
    finish_orphan_scan();
    return true;
  };

  // 1. Settings.
  state = std::make_shared<AppState>();
  state->model_manager = model_manager::ModelManager::create();

  // 2. Log file, then pruning.
  auto logs_dir = state->model_manager->logs_dir();
  if (auto installed = log::install(logs_dir); !installed) {
    std::fprintf(stderr, "Failed to open log file: %s\n", installed.error().c_str());
    return 1;
  }
  log::prune_old_logs(logs_dir);
  if (backend_fallback) log::warn(kTargetApp, "{}", *backend_fallback);
  if (app.platform->backend == "virtual" && platform::wayland_without_x11()) {
    log::warn(kTargetApp,
              "Wayland session without X11 (WAYLAND_DISPLAY is set, DISPLAY is not): Quelvo needs "
              "X11 or XWayland, so it runs headless on the virtual desktop");
  }
  if (auto warning = state->model_manager->take_load_warning()) {
    log::warn(model_manager::kTarget, "{}", *warning);
  }
  if (!signals) {
    log::warn(kTargetApp, "Failed to install SIGINT/SIGTERM cleanup handler: {}", signals.error());
  }
  if (interrupted()) return end_interrupted_startup(app, state);

  // 3. The remaining AppState handles start at their initial values (the recognizer and the
  //    recorder join here with their modules).

  // 4-5. The LLM binaries folder (chosen above) and the identity lines.
  log::info(kTargetApp, "Quelvo version: {} ({})", kAppVersion, "release");
  log::info(kTargetApp, "Quelvo executable: {}",
            exe_path ? util::debug_quote_path(*exe_path) : util::debug_quote("<unknown>"));
  log::info(kTargetApp, "LLM binaries directory: {}", util::debug_quote_path(binaries_dir));

  // 6. The LLM server controller; the servers an earlier run left behind are ended once the
  //    search above has finished, before the first of the steps below that may log or end a
  //    process: its lines keep their place, and no clean-up runs alongside it.
  state->llm_server = llm_server;
  const bool loads_at_start = state->model_manager->read(
      [](const auto& c) { return c.active_stt_model.has_value() || c.llm_polish_enabled; });
  if (loads_at_start) finish_orphan_scan();

  // 7. The active speech model, loaded synchronously; a failure is only what the loader logs.
  model_commands::load_active_speech_model(*state);
  if (interrupted()) return end_interrupted_startup(app, state);

  // 8. The LLM server, when polishing is on; a failure does not stop start-up.
  if (state->model_manager->read([](const auto& c) { return c.llm_polish_enabled; })) {
    (void)llm_server::start_active_llm_server(*state->model_manager, *state->llm_server,
                                              "app startup");
  }

  // 9-11. Shell facilities, managed state, the command handler and the setup step.
  auto workers = std::make_shared<commands::AsyncWorkers>();
  commands::Context command_context{app, state};
  app.shell().set_command_handler([command_context, workers](platform::Invocation& inv) {
    return commands::invoke_handler(command_context, inv, *workers);
  });
  // The updater's settings are refused at start-up, before any page can ask for an update.
  auto updater_settings = updater::configured_settings();
  if (auto st = updater::validate_settings(updater_settings); !st) {
    std::fprintf(stderr, "error while building the application: %s\n", st.error().c_str());
    return 1;
  }
  // What an install that was ended before it could finish left beside the installed folder.
  updater::remove_interrupted_installs(updater_settings.install_dir);
  add_page_operations(app, state, std::move(updater_settings));

  // 12. The application context, built on a thread with an 8 MiB stack.
  std::optional<AppContext> context;
  if (auto st =
          util::run_on_thread_with_stack(kContextThreadStack, [&] { context = build_context(); });
      !st) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 1;
  }
  context->pages.automation = options.automation;
#if QUELVO_TEST_OVERRIDES
  if (const char* dir = std::getenv("QUELVO_PAGE_ASSETS_DIR"); dir && *dir) {
    context->pages.assets_dir = std::filesystem::path(dir);
    log::warn(kTargetApp, "Serving the pages from {} (QUELVO_PAGE_ASSETS_DIR)", dir);
  }
#endif
  // The settings page renders its first view from this (its state script), without waiting for
  // a command.
  context->pages.document_state = [models = state->model_manager] {
    return util::Json{{"onboarding_completed", models->config().onboarding_completed}}.dump();
  };
  app.shell().set_page_context(std::move(context->pages));
  app.shell().set_default_window_icon(context->window_icon);
  for (const auto& window : context->windows) {
    if (auto st = app.shell().create_window(window); !st) {
      std::fprintf(stderr, "error while building the application: %s\n", st.error().c_str());
      return 1;
    }
  }

  finish_orphan_scan();

  // 13. Termination signals: handled from the start (see install_signal_handler).
  if (interrupted()) return end_interrupted_startup(app, state);

  // 14. The run loop.
  auto code = app.shell().run([&] { return setup_hook(app, state); },
                              [&](platform::RunEvent e) { run_event_handler(app, state, e); });
  {
    std::lock_guard lock(g_termination_mutex);
    g_termination = Termination{g_termination.signalled};
  }
  if (!code) {
    std::fprintf(stderr, "error while running the application: %s\n", code.error().c_str());
    return 1;
  }
  return *code;
}

}  // namespace quelvo
