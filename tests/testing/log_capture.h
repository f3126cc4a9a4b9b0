#pragma once
// Collects the log records of every target from construction to destruction. The destructor
// removes the observer, and returns only when no logging thread is inside it any more.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quelvo::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Runs `hook` on the logging thread after each further record (none: no hook), outside the
  // capture's lock, so that a test can act at the moment a line is written.
  void set_hook(std::function<void(const Line&)> hook);
  std::vector<Line> lines();
  // Whether some message contains `text` (and has `level`, for the second form).
  bool logged(std::string_view text);
  bool logged(log::Level level, std::string_view text);
  // Whether some message is exactly `message`.
  bool has(std::string_view message);
  // The lines whose message starts with `prefix`.
  std::vector<Line> starting_with(std::string_view prefix);

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
  std::function<void(const Line&)> hook_;
};

}  // namespace quelvo::testing
