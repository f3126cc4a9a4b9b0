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

void RealClock::run_timer() {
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
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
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
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

int ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

std::size_t ManualClock::pending_tasks() {
  std::lock_guard lock(mutex_);
  return queue_.size();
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
