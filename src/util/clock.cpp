#include "util/clock.h"

#include <atomic>
#include <thread>

namespace quelvo::util {

void RealClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(deadline); }

Instant ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_until(Instant deadline) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  cv_.notify_all();
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

int ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

namespace {
std::mutex g_clock_mutex;
std::shared_ptr<Clock> g_clock = std::make_shared<RealClock>();
}  // namespace

Clock& clock() {
  // The installed clock lives as long as the process or until the next set_clock; tests install
  // theirs before starting threads that use it.
  std::lock_guard lock(g_clock_mutex);
  return *g_clock;
}

void set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

}  // namespace quelvo::util
