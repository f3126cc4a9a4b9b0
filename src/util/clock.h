#pragma once
// The clock service: every sleep and deadline of the program goes through it, so that tests can
// run long timings (press delays, hold thresholds, recording limits) on virtual time.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quelvo::util {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Duration = SteadyClock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep_until(Instant deadline) = 0;
  void sleep_for(Duration d) { sleep_until(now() + d); }
};

// Real time.
class RealClock final : public Clock {
 public:
  Instant now() override { return SteadyClock::now(); }
  void sleep_until(Instant deadline) override;
};

// Virtual time for tests: time moves only through `advance`; sleepers wake when it passes their
// deadline.
class ManualClock final : public Clock {
 public:
  Instant now() override;
  void sleep_until(Instant deadline) override;
  void advance(Duration d);
  // Blocks until at least `n` threads sleep on this clock (bounded by real `timeout`).
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int sleepers();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Instant now_{};
  int sleepers_ = 0;
};

// The process-wide clock (a RealClock unless a test installs another).
Clock& clock();
void set_clock(std::shared_ptr<Clock> clock);

}  // namespace quelvo::util
