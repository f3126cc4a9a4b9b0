#pragma once
// The run loop of a virtual shell on a thread of its own for the life of the object, so that
// what other threads post to the main thread runs, as it does in the program.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/virtual/virtual_shell.h"
#include "util/clock.h"

namespace quelvo::testing {

class ShellLoop {
 public:
  explicit ShellLoop(platform::VirtualShell& shell, std::function<Status()> setup = {})
      : shell_(shell) {
    thread_ = std::thread(
        [this, setup = std::move(setup)] { (void)shell_.run(setup, [](platform::RunEvent) {}); });
    running_ = shell_.wait_until_running(kLimit);
    EXPECT_TRUE(running_) << "the shell's run loop did not start within 10 s";
  }
  ~ShellLoop() {
    shell_.request_exit();
    thread_.join();
  }
  ShellLoop(const ShellLoop&) = delete;
  ShellLoop& operator=(const ShellLoop&) = delete;

  bool running() const { return running_; }
  // Waits (bounded) until the main thread has run what was posted to it before this call. With
  // a virtual clock, a main-thread task that sleeps on it (the paste keystroke's gaps) ends the
  // wait too: it goes on only when the test moves time, and what was posted before it has run.
  bool drain(util::ManualClock* clock = nullptr) {
    const auto ticket = shell_.posted();
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      if (shell_.wait_until_ran(ticket, std::chrono::milliseconds(20))) return true;
      if (clock && clock->is_sleeping(thread_.get_id())) return true;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    ADD_FAILURE() << "the main thread did not run what was posted to it within 10 s";
    return false;
  }

 private:
  static constexpr std::chrono::seconds kLimit{10};
  platform::VirtualShell& shell_;
  std::thread thread_;
  bool running_ = false;
};

}  // namespace quelvo::testing
