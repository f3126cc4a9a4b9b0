/*
 * Runs a child program with pipes on its standard input and output, and ends it by closing that
 * input. The constructor collects the child's output until "ready" appears, the output ends or the
 * time is up; end then waits for the exit while the GLib main context keeps turning. When a pipe
 * or the spawn fails, ready() stays false and there is no process to wait for.
 */
#include "testing/probe_app.h"

#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace quelvo::testing {

bool spin_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Dispatches what is pending without blocking, so done is checked again about every
    // millisecond even when no event arrives.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ProbeApp::ProbeApp(const std::string& program, std::vector<std::string> args) {
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // If the child kept its own copy of this write end, it would not see end of file when end closes
  // ours.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "NO_AT_BRIDGE=", 13) != 0) env.emplace_back(*e);
  }
  args.insert(args.begin(), program);
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of args and env, so neither vector may change before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  bool spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  if (spawned) pid_ = pid;
  pollfd fd{out[0], POLLIN, 0};
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (spawned && seen.find("ready") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    if (::poll(&fd, 1, 100) > 0) {
      char buffer[64];
      auto n = ::read(out[0], buffer, sizeof buffer);
      // The parent's copy of the write end is closed by now, so a child that exits early gives end
      // of file here and cuts the wait short.
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  ready_ = seen.find("ready") != std::string::npos;
}

ProbeApp::~ProbeApp() {
  end();
}

void ProbeApp::end() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return;
  int status = 0;
  if (!spin_main_loop_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                            std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // Makes a second call, such as the destructor's after an explicit end, return before it touches
  // a pid already reaped.
  pid_ = 0;
}

}  // namespace quelvo::testing
