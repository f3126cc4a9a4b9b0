#pragma once
// The clock service: every sleep, deadline and delayed task of the program goes through it, so
// that tests can run long timings (press delays, hold thresholds, recording limits) on virtual
// time.
//
// Delayed work is posted, not slept on a thread of its own: `post_delayed` runs the task once
// its delay has passed, on the clock's one timer thread. Nothing cancels a posted task; a task
// that may have become stale checks its generation counter when it runs and then does nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace quelvo::util {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Duration = SteadyClock::duration;
using Task = std::function<void()>;

// Posted tasks by due time; tasks due at the same time keep the order they were posted in.
class TaskQueue {
 public:
  void push(Instant due, Task task);
  // The earliest task when it is due at `now` or earlier.
  std::optional<std::pair<Instant, Task>> pop_due(Instant now);
  std::optional<Instant> next_due() const;
  bool empty() const { return tasks_.empty(); }
  std::size_t size() const { return tasks_.size(); }
  void clear() { tasks_.clear(); }

 private:
  std::map<std::pair<Instant, std::uint64_t>, Task> tasks_;
  std::uint64_t sequence_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep_until(Instant deadline) = 0;
  virtual void sleep_for(Duration d) { sleep_until(now() + d); }
  // Runs `task` once, `delay` from now. Tasks must not block for long: they share one thread.
  virtual void post_delayed(Duration delay, Task task) = 0;
};

// Real time. Posted tasks run on the "clock-timer" thread, started with the first post and
// joined when the clock goes away (tasks still waiting then are dropped). Should the thread
// fail to start, the tasks wait for the next post to try again: a delayed press that never runs
// starts nothing, and a recording whose limit never runs goes on until the user stops it.
class RealClock final : public Clock {
 public:
  ~RealClock() override;
  Instant now() override { return SteadyClock::now(); }
  void sleep_until(Instant deadline) override;
  void post_delayed(Duration delay, Task task) override;

 private:
  void run_timer();

  std::mutex mutex_;
  std::condition_variable cv_;
  TaskQueue queue_;
  bool stopping_ = false;
  std::thread timer_;
};

// Virtual time for tests: time moves only through `advance`. Sleepers wake when it passes their
// deadline; posted tasks run inside `advance`, on the advancing thread, in the order they fall
// due, each with the clock set to its due time (so a task that posts another one within the
// advanced span sees that one run as well).
class ManualClock final : public Clock {
 public:
  Instant now() override;
  void sleep_until(Instant deadline) override;
  void post_delayed(Duration delay, Task task) override;
  void advance(Duration d);
  // Blocks until at least `n` threads sleep on this clock (bounded by real `timeout`).
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int sleepers();
  // Whether that thread sleeps on this clock now (it wakes only when time is advanced).
  bool is_sleeping(std::thread::id thread);
  // Posted tasks that have not run yet.
  std::size_t pending_tasks();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Instant now_{};
  std::multiset<std::thread::id> sleeping_;
  TaskQueue queue_;
  // Serialises advances, so that tasks run one at a time and in order.
  std::mutex advance_mutex_;
};

// Whether the calling thread is a RealClock's "clock-timer" thread, which every delayed task
// shares: work there that may wait on a device goes to a thread of its own.
bool on_clock_timer_thread();

// The process-wide clock (a RealClock unless a test installs another). It may be used from any
// thread until the process ends: each call goes to the clock installed at that moment, which
// stays alive until the call returns, even when `set_clock` replaces it meanwhile.
Clock& clock();
// The installed clock itself, for a run of calls that must all see the same clock (a deadline
// and the sleeps towards it).
std::shared_ptr<Clock> installed_clock();
void set_clock(std::shared_ptr<Clock> clock);

}  // namespace quelvo::util
