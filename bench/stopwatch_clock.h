#pragma once
// Real time with a stopwatch that leaves out the clock service's sleeps: a benchmark installs it
// as the process's clock, starts the stopwatch, runs the code under test and reads the time that
// code spent outside its fixed waits, measured directly rather than by subtracting the waits'
// nominal lengths. The stopwatch stands while any thread sleeps on the clock (the code under
// test may sleep on a thread it hands work to), so overlapping sleeps are left out once. Posted
// tasks run on real time.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "util/clock.h"

namespace quelvo::bench {

class StopwatchClock final : public util::Clock {
 public:
  using Steady = std::chrono::steady_clock;
  // How a sleep waits until its deadline; by default the thread sleeps. A program that must keep
  // its main loop running meanwhile passes a wait that spins it.
  using Wait = std::function<void(util::Instant deadline)>;

  explicit StopwatchClock(Wait wait = {}) : wait_(std::move(wait)) {}

  util::Instant now() override { return Steady::now(); }

  void sleep_until(util::Instant deadline) override {
    {
      std::lock_guard lock(mutex_);
      if (sleepers_++ == 0) active_ += Steady::now() - resumed_;
    }
    wait(deadline);
    std::lock_guard lock(mutex_);
    if (--sleepers_ == 0) resumed_ = Steady::now();
  }

  void post_delayed(util::Duration delay, util::Task task) override {
    real_.post_delayed(delay, std::move(task));
  }

  // Starts the stopwatch; no thread may be sleeping on the clock then.
  void start() {
    std::lock_guard lock(mutex_);
    active_ = {};
    resumed_ = Steady::now();
  }

  // The time since start() while no thread slept on the clock.
  Steady::duration stop() {
    std::lock_guard lock(mutex_);
    return active_ + (sleepers_ == 0 ? Steady::now() - resumed_ : Steady::duration{});
  }

 private:
  void wait(util::Instant deadline) {
    if (wait_) {
      wait_(deadline);
    } else {
      std::this_thread::sleep_until(deadline);
    }
  }

  Wait wait_;
  util::RealClock real_;
  std::mutex mutex_;
  int sleepers_ = 0;
  Steady::duration active_{};
  Steady::time_point resumed_;
};

}  // namespace quelvo::bench
