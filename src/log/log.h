#pragma once
// The program's one logger: every line goes to the per-launch log file and to standard error as
//   "HH:MM:SS.mmm [LEVEL] target — message".
// Each module logs with its own target constant (`quelvo_app_lib`, `quelvo_app_lib::paste`, ...).
// The global level is Info; the variable QUELVO_LOG adds per-target levels
// ("quelvo_app_lib::paste=debug,quelvo_app_lib::audio=warn").
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/expected.h"

namespace quelvo::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTargetApp = "quelvo_app_lib";
inline constexpr std::string_view kLevelVariable = "QUELVO_LOG";

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "off" gives none

// The level filter: global Info plus per-target entries, the longest matching prefix winning.
class LevelFilter {
 public:
  static LevelFilter from_spec(std::string_view spec);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Entry {
    std::string prefix;
    int max;  // highest enabled level as int; 0 = off
  };
  std::vector<Entry> entries_;
};

// Formats one line (with the trailing line feed) for the given local wall-clock time.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

// Opens the log file (appending), installs the logger with the filter from QUELVO_LOG, and starts
// writing to the file and to standard error. The file is named by `launch` (tests pass a fixed
// time); the folder is made 0700 and the file 0600. Returns the file's path, or the system's
// error.
Result<std::filesystem::path> install(
    const std::filesystem::path& logs_dir,
    std::chrono::system_clock::time_point launch = std::chrono::system_clock::now());

// From now until install(), lines are kept (up to a bound) instead of going nowhere, and install()
// writes them into the file right after its "Log file:" line: what the program logs before its
// settings name the log folder is not lost.
void hold_until_installed();

// Removes all but the 10 newest log files, logging each removal.
void prune_old_logs(const std::filesystem::path& logs_dir);

// Log file candidates: "quelvo_*.log" entries, in path order.
std::vector<std::filesystem::path> log_candidates(const std::filesystem::path& logs_dir);
std::optional<std::filesystem::path> find_latest_log_file(const std::filesystem::path& logs_dir);

// File name for a launch at the given local time: "quelvo_%Y-%m-%d_%H%M%S.log".
std::string log_file_name(std::chrono::system_clock::time_point when);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Tests observe records through this hook (called after the filter, on the logging thread).
// Once set_observer returns, no call of the previous observer is under way or will start, so a
// test may free what its observer uses (calls of its own thread, from inside an observer, aside).
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace quelvo::log
