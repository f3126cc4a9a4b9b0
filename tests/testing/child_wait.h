#pragma once
// Waits (bounded) until a child process has ended; one still running after the limit is killed,
// so a child that hangs fails its test instead of holding up the suite.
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

}  // namespace quelvo::testing
