#pragma once
// The loop of a virtual event tap: it runs on the thread that started it; injected events are
// handed to that thread and the injector gets the verdict back. The key tap and the mouse tap
// of the virtual desktop are both this loop over their own event type.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/input.h"

namespace quelvo::platform {

template <typename Event>
class VirtualTapLoop {
 public:
  using Callback = std::function<TapVerdict(const Event&)>;
  using IsNotice = std::function<bool(const Event&)>;

  std::expected<void, TapFailure> run(const Callback& callback,
                                      const std::function<void()>& installed,
                                      const IsNotice& is_notice) {
    {
      std::lock_guard lock(mutex_);
      ++set_ups_;
      cv_.notify_all();
      if (failure_) return std::unexpected(*failure_);
      if (running_) return std::unexpected(TapFailure::CreateTap);
      running_ = true;
      enabled_ = true;
      end_ = false;
      cv_.notify_all();
    }
    installed();
    for (;;) {
      Pending item;
      bool enabled;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return end_ || !queue_.empty(); });
        if (end_) break;
        item = std::move(queue_.front());
        queue_.pop_front();
        enabled = enabled_;
      }
      bool notice = is_notice(item.event);
      TapVerdict verdict = TapVerdict::Pass;
      if (notice || enabled) verdict = callback(item.event);
      if (notice) verdict = TapVerdict::Pass;
      item.verdict->set_value(verdict);
    }
    std::lock_guard lock(mutex_);
    for (auto& p : queue_) p.verdict->set_value(TapVerdict::Pass);
    queue_.clear();
    running_ = false;
    enabled_ = false;
    cv_.notify_all();
    return {};
  }

  // Delivers one event to the tap and answers its verdict; none when no tap runs (the event then
  // reaches other applications unseen).
  std::optional<TapVerdict> inject(const Event& event) {
    auto promise = std::make_shared<std::promise<TapVerdict>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (!running_) return std::nullopt;
      queue_.push_back({event, promise});
      cv_.notify_all();
    }
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  // The system switches the tap off: the tap gets the notice, and until it switches itself on
  // again every event passes unseen.
  void disable(const Event& notice) {
    {
      std::lock_guard lock(mutex_);
      enabled_ = false;
    }
    inject(notice);
  }
  void enable() {
    std::lock_guard lock(mutex_);
    if (running_) enabled_ = true;
  }
  // The tap's loop exits (waits, bounded, until it has).
  void end() {
    std::unique_lock lock(mutex_);
    if (!running_) return;
    end_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !running_; });
  }
  bool running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  bool enabled() {
    std::lock_guard lock(mutex_);
    return running_ && enabled_;
  }
  bool wait_until_running(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return running_; });
  }
  // Waits until the tap has been set up (or tried to) `n` times in all.
  bool wait_for_set_ups(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_ups_ >= n; });
  }
  // The next set-ups fail this way (none: they succeed).
  void set_failure(std::optional<TapFailure> failure) {
    std::lock_guard lock(mutex_);
    failure_ = failure;
  }

 private:
  struct Pending {
    Event event;
    std::shared_ptr<std::promise<TapVerdict>> verdict;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool running_ = false;
  bool enabled_ = false;
  bool end_ = false;
  std::size_t set_ups_ = 0;
  std::optional<TapFailure> failure_;
};

}  // namespace quelvo::platform
