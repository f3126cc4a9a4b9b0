// Stand-in for llama.cpp's llama-server: same command line, model-file check, "/health",
// "/v1/chat/completions", exit texts and signal behaviour, with deterministic replies.
#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "args.h"
#include "model_check.h"
#include "routes.h"
#include "steering.h"

namespace {

using namespace quelvo::standin;
using namespace std::chrono_literals;

// Everything the detached signal and exit threads touch lives here, kept alive by shared_ptr so
// those threads never see it destroyed under them.
struct Runtime {
  explicit Runtime(bool log_enabled) : log(log_enabled) {}
  Log log;
  ServerState state;
  httplib::Server server;
};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void start_signal_thread(std::shared_ptr<Runtime> runtime, sigset_t set) {
  std::thread([runtime, set] {
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (signal == SIGTERM && runtime->state.steering.ignore_term) {
        runtime->log.line("main: received TERM, ignoring it");
        continue;
      }
      runtime->state.shutdown.request();
      return;
    }
  }).detach();
}

// Ends the process by itself after the steered time, as a server that crashes while running.
void start_exit_timer(std::shared_ptr<Runtime> runtime) {
  const auto& steering = runtime->state.steering;
  if (!steering.exit_after) return;
  std::thread([runtime] {
    pthread_setname_np(pthread_self(), "exit-timer");
    const auto& s = runtime->state.steering;
    if (runtime->state.shutdown.wait_for(*s.exit_after)) return;
    if (!s.exit_stderr.empty()) fmt::print(stderr, "{}\n", s.exit_stderr);
    std::fflush(stderr);
    std::_Exit(s.exit_code);
  }).detach();
}

// Stops the HTTP server and waits briefly for its threads. An idle keep-alive connection holds a
// worker for up to the keep-alive time-out, and a stopped server must end within milliseconds
// whatever its clients do, so after the short wait the process ends without them.
int shut_down(Runtime& runtime, std::future<void>& listener_done, std::thread& listener) {
  runtime.log.line("srv    operator(): cleaning up before exit...");
  const auto deadline = std::chrono::steady_clock::now() + 100ms;
  do {
    // stop() has no effect until listening has begun, so it is repeated until the loop ends.
    runtime.server.stop();
    if (listener_done.wait_for(5ms) == std::future_status::ready) {
      listener.join();
      return 0;
    }
  } while (std::chrono::steady_clock::now() < deadline);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto args = parse_args(arguments);
  if (!args) {
    fmt::print(stderr, "{}\n\n{}", args.error(), usage_text(argv[0]));
    return 1;
  }
  if (args->help) {
    fmt::print("{}", usage_text(argv[0]));
    return 0;
  }

  // TERM and INT are taken by one thread with sigwait; every other thread has them blocked.
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto runtime = std::make_shared<Runtime>(!args->log_disable);
  Log& log = runtime->log;
  log.line("build: standin");
  log.line("main: loading model");

  auto model = check_model(args->model_path);
  if (!model) {
    for (const auto& line : load_failure_lines(args->model_path, model.error())) {
      log.line("{}", line);
    }
    return 1;
  }
  log.line("llama_model_loader: loaded meta data with {} key-value pairs and {} tensors from {}",
           model->metadata.size(), model->tensors.size(), args->model_path);

  auto steering = read_steering(*model);
  if (!steering) {
    // A test's mistake, not a model problem: always reported, whatever the log setting.
    fmt::print(stderr, "standin: {}\n", steering.error());
    return 2;
  }
  ServerState& state = runtime->state;
  state.steering = std::move(*steering);
  state.model_name = args->model_path;
  state.api_keys = args->api_keys;
  state.log = &log;
  start_signal_thread(runtime, signals);

  if (state.shutdown.wait_for(state.steering.startup_delay)) return 0;

  httplib::Server& server = runtime->server;
  install_routes(server, state);
  // The port is held exclusively: httplib's default adds SO_REUSEPORT, with which a second server
  // given the same port would share it and take part of the first one's connections, where the
  // real server fails to bind and exits. SO_REUSEADDR still lets a port in TIME_WAIT be bound.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server.bind_to_port(args->host.c_str(), args->port)) {
    log.line("main: couldn't bind HTTP server socket, hostname: {}, port: {}", args->host,
             args->port);
    return 1;
  }
  std::promise<void> listener_promise;
  auto listener_done = listener_promise.get_future();
  std::thread listener([&server, &listener_promise] {
    pthread_setname_np(pthread_self(), "http-listener");
    server.listen_after_bind();
    listener_promise.set_value();
  });
  log.line("main: HTTP server is listening, hostname: {}, port: {}", args->host, args->port);
  start_exit_timer(runtime);

  if (!state.steering.never_ready && !state.shutdown.wait_for(state.steering.load_delay)) {
    state.phase.store(Phase::ready, std::memory_order_release);
    log.line("main: model loaded");
    log.line("main: server is listening on http://{}:{} - starting the main loop", args->host,
             args->port);
    log.line("srv  update_slots: all slots are idle");
  }

  state.shutdown.wait();
  return shut_down(*runtime, listener_done, listener);
}
