#pragma once
// Waits (bounded) until a child process has ended; one still running after the limit is killed,
// so a child that hangs fails its test instead of holding up the suite.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include "util/process.h"

namespace quelvo::testing {

inline std::optional<util::ExitStatus> wait_for_exit(
    util::Child& child, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = child.try_wait()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.kill(SIGKILL);
  child.wait();
  return std::nullopt;
}

// The id of a process that has ended: a child that exits at once, reaped. -1 when none could be
// started.
inline pid_t ended_process_id() {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  if (gone < 0 || ::waitpid(gone, nullptr, 0) != gone) return -1;
  return gone;
}

}  // namespace quelvo::testing
