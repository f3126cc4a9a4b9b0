#include "util/clock.h"

#include <system_error>

#include "util/thread.h"

namespace quelvo::util {

void TaskQueue::push(Instant due, Task task) {
  tasks_.emplace(std::pair{due, sequence_++}, std::move(task));
}

std::optional<std::pair<Instant, Task>> TaskQueue::pop_due(Instant now) {
  if (tasks_.empty() || tasks_.begin()->first.first > now) return std::nullopt;
  auto node = tasks_.extract(tasks_.begin());
  return std::pair{node.key().first, std::move(node.mapped())};
}

std::optional<Instant> TaskQueue::next_due() const {
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.first;
}

RealClock::~RealClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void RealClock::sleep_until(Instant deadline) {
  std::this_thread::sleep_until(deadline);
}

void RealClock::post_delayed(Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push(SteadyClock::now() + delay, std::move(task));
  if (!timer_.joinable()) {
    try {
      timer_ = std::thread([this] {
        set_thread_name("clock-timer");
        run_timer();
      });
    } catch (const std::system_error&) {
      // The task stays queued; the next post tries to start the thread again.
    }
  }
  cv_.notify_all();
}

namespace {
thread_local bool ON_CLOCK_TIMER = false;
}  // namespace

bool on_clock_timer_thread() {
  return ON_CLOCK_TIMER;
}

void RealClock::run_timer() {
  ON_CLOCK_TIMER = true;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (auto due = queue_.pop_due(SteadyClock::now())) {
      lock.unlock();
      due->second();
      lock.lock();
      continue;
    }
    if (auto next = queue_.next_due()) {
      cv_.wait_until(lock, *next);
    } else {
      cv_.wait(lock);
    }
  }
}

Instant ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_until(Instant deadline) {
  std::unique_lock lock(mutex_);
  auto self = sleeping_.insert(std::this_thread::get_id());
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline; });
  sleeping_.erase(self);
  cv_.notify_all();
}

void ManualClock::post_delayed(Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  queue_.push(now_ + delay, std::move(task));
}

void ManualClock::advance(Duration d) {
  std::lock_guard serial(advance_mutex_);
  std::unique_lock lock(mutex_);
  const Instant target = now_ + d;
  while (auto due = queue_.pop_due(target)) {
    if (due->first > now_) now_ = due->first;
    cv_.notify_all();
    lock.unlock();
    due->second();
    lock.lock();
  }
  now_ = target;
  cv_.notify_all();
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(sleeping_.size()) >= n; });
}

int ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sleeping_.size());
}

bool ManualClock::is_sleeping(std::thread::id thread) {
  std::lock_guard lock(mutex_);
  return sleeping_.contains(thread);
}

std::size_t ManualClock::pending_tasks() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

namespace {

// The installed clock. The slot is never destroyed: detached threads may still ask for the time
// while the process ends, after static objects have gone.
struct InstalledClock {
  std::mutex mutex;
  std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
};

InstalledClock& installed() {
  static InstalledClock* INSTALLED = new InstalledClock();
  return *INSTALLED;
}

// What `clock()` hands out: each call goes to the clock installed at that moment and holds it for
// its duration, so a clock that `set_clock` replaces goes only once no call uses it any more.
class ProcessClock final : public Clock {
 public:
  Instant now() override { return installed_clock()->now(); }
  void sleep_until(Instant deadline) override { installed_clock()->sleep_until(deadline); }
  void sleep_for(Duration d) override { installed_clock()->sleep_for(d); }
  void post_delayed(Duration delay, Task task) override {
    installed_clock()->post_delayed(delay, std::move(task));
  }
};

}  // namespace

std::shared_ptr<Clock> installed_clock() {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  return slot.clock;
}

Clock& clock() {
  static ProcessClock* CLOCK = new ProcessClock();  // never destroyed, like the slot
  return *CLOCK;
}

void set_clock(std::shared_ptr<Clock> clock) {
  auto& slot = installed();
  std::shared_ptr<Clock> replaced;
  {
    std::lock_guard lock(slot.mutex);
    replaced = std::exchange(slot.clock, std::move(clock));
  }
  // A clock that nobody else holds goes here, outside the lock: its destructor may join a thread
  // whose task asks for the time.
}

}  // namespace quelvo::util
