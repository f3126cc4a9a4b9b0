#pragma once
// Small pieces shared by the server's threads: the log (silenced by --log-disable) and the
// shutdown signal that ends delays, hung requests and the main loop.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace quelvo::standin {

class Log {
 public:
  explicit Log(bool enabled) : enabled_(enabled) {}

  template <typename... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
    std::fflush(stderr);
  }

 private:
  bool enabled_;
  std::mutex mutex_;
};

class ShutdownSignal {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    cv_.notify_all();
  }

  bool requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  // Waits up to the duration; true when shutdown was requested meanwhile (or before).
  bool wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, duration, [&] { return requested_; });
  }

  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return requested_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
};

}  // namespace quelvo::standin
