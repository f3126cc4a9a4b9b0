/*
 * Stores a copy of each log record under mutex_ and answers queries by scanning the stored list.
 * The observer runs on whichever thread logs, so records can arrive while a test is asking;
 * queries that return lines hand out copies.
 */
#include "testing/log_capture.h"

#include <algorithm>

namespace quelvo::testing {

LogCapture::LogCapture() {
  log::set_observer([this](log::Level level, std::string_view target, std::string_view message) {
    std::function<void(const Line&)> hook;
    Line line{level, std::string(target), std::string(message)};
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      // Copied under the lock but called after it is released: a hook that calls logged() or
      // set_hook() would otherwise block on mutex_. A hook replaced just after this copy still
      // runs for this record.
      hook = hook_;
    }
    if (hook) hook(line);
  });
}

LogCapture::~LogCapture() {
  // The observer holds this object's address, so it has to go before the members are destroyed.
  log::set_observer(nullptr);
}

void LogCapture::set_hook(std::function<void(const Line&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<LogCapture::Line> LogCapture::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::logged(std::string_view text) {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return l.message.find(text) != std::string::npos; });
}

bool LogCapture::logged(log::Level level, std::string_view text) {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) {
    return l.level == level && l.message.find(text) != std::string::npos;
  });
}

bool LogCapture::has(std::string_view message) {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return l.message == message; });
}

std::vector<LogCapture::Line> LogCapture::starting_with(std::string_view prefix) {
  std::vector<Line> out;
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (std::string_view(l.message).starts_with(prefix)) out.push_back(l);
  }
  return out;
}

}  // namespace quelvo::testing
