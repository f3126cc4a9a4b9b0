#pragma once
// A value that can only be reached under its own lock.
#include <mutex>
#include <optional>
#include <utility>

namespace quelvo::util {

template <typename T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(std::mutex& m, T& v) : lock_(m), value_(v) {}
    Guard(std::unique_lock<std::mutex> lock, T& v) : lock_(std::move(lock)), value_(v) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Guard lock() { return Guard(mutex_, value_); }
  // The guard when the lock is free now; none while another thread holds it.
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, std::move(lock), value_);
  }
  T get() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Replaces the value and gives back the old one.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace quelvo::util
