#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/fs.h"
#include "util/text.h"

namespace quelvo::log {
namespace {

constexpr std::size_t kKeepLogFiles = 10;

struct Logger {
  std::mutex file_mutex;
  int fd = -1;
  // Threads may log while install() replaces the filter (the audio system's start runs before
  // the log is installed): the filter is swapped whole, never changed in place.
  std::atomic<std::shared_ptr<const LevelFilter>> filter;
  bool installed = false;  // under file_mutex
  // Lines logged before install() while holding (the program's start: the platform backend and
  // the audio system's start log before the settings name the log folder), written to the file
  // when it is installed. Under file_mutex.
  bool holding = false;
  std::vector<std::string> held;
  std::size_t held_dropped = 0;
};

// Enough for every line of a start-up before its log file; more are counted, not kept.
constexpr std::size_t kMaxHeldLines = 500;

Logger& logger() {
  static Logger* instance = new Logger();  // lives for the whole process, never destroyed
  return *instance;
}

// The test observer. A call runs outside the lock (an observer may log or take its own locks),
// and `running` counts the calls under way, so that set_observer can wait for them to end.
struct ObserverSlot {
  std::mutex mutex;
  std::condition_variable idle;
  std::shared_ptr<const Observer> observer;
  int running = 0;
};

ObserverSlot& observer_slot() {
  static ObserverSlot* instance = new ObserverSlot();  // threads may log while the program ends
  return *instance;
}

// Observer calls under way on this thread: an observer that replaces the observer must not wait
// for its own call.
thread_local int t_observer_calls = 0;

void write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write loses the line for this output only
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

LevelFilter LevelFilter::from_spec(std::string_view spec) {
  LevelFilter filter;
  filter.entries_.push_back({"", static_cast<int>(Level::Info)});
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view entry = util::trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;  // a bare level: the global level stays Info
    std::string_view target = util::trim(entry.substr(0, eq));
    std::string_view level_text = util::trim(entry.substr(eq + 1));
    int max;
    if (auto level = parse_level(level_text)) {
      max = static_cast<int>(*level);
    } else if (level_text == "off" || level_text == "OFF" || level_text == "Off") {
      max = 0;
    } else {
      continue;
    }
    auto it = std::find_if(filter.entries_.begin(), filter.entries_.end(),
                           [&](const Entry& e) { return e.prefix == target; });
    if (it != filter.entries_.end()) {
      it->max = max;
    } else {
      filter.entries_.push_back({std::string(target), max});
    }
  }
  return filter;
}

bool LevelFilter::enabled(Level level, std::string_view target) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    if (target.starts_with(e.prefix) && (!best || e.prefix.size() > best->prefix.size())) {
      best = &e;
    }
  }
  return best && static_cast<int>(level) <= best->max;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message) {
  std::tm tm = local_tm(when);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03} [{}] {} \u2014 {}\n", tm.tm_hour, tm.tm_min,
                     tm.tm_sec, ms, level_name(level), target, message);
}

std::string log_file_name(std::chrono::system_clock::time_point when) {
  std::tm tm = local_tm(when);
  char buf[64];
  std::strftime(buf, sizeof buf, "quelvo_%Y-%m-%d_%H%M%S.log", &tm);
  return buf;
}

Result<std::filesystem::path> install(const std::filesystem::path& logs_dir,
                                      std::chrono::system_clock::time_point launch) {
  // The logs hold dictated text: only the user may read them, whatever the umask. A folder left
  // open by an earlier version is closed too.
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);  // a failure shows up as the open failing
  ::chmod(logs_dir.c_str(), util::kPrivateFolderMode);
  std::filesystem::path path = logs_dir / log_file_name(launch);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, util::kPrivateFileMode);
  if (fd < 0) return fail(util::errno_text(errno));
  ::fchmod(fd, util::kPrivateFileMode);

  const char* spec = std::getenv(std::string(kLevelVariable).c_str());
  Logger& l = logger();
  {
    std::lock_guard lock(l.file_mutex);
    if (l.fd >= 0) ::close(l.fd);
    l.fd = fd;
    l.filter.store(std::make_shared<const LevelFilter>(LevelFilter::from_spec(spec ? spec : "")));
    l.installed = true;
  }
  info(kTargetApp, "Log file: {}", util::debug_quote_path(path));
  std::vector<std::string> held;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(l.file_mutex);
    held = std::exchange(l.held, {});
    dropped = std::exchange(l.held_dropped, 0);
    l.holding = false;
    for (const auto& line : held) write_whole(l.fd, line);
  }
  for (const auto& line : held) write_whole(STDERR_FILENO, line);
  if (dropped > 0)
    warn(kTargetApp, "{} lines logged before the log file was opened were not kept", dropped);
  return path;
}

void hold_until_installed() {
  Logger& l = logger();
  std::lock_guard lock(l.file_mutex);
  if (!l.installed) l.holding = true;
}

std::vector<std::filesystem::path> log_candidates(const std::filesystem::path& logs_dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(logs_dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() == ".log" && p.filename().native().starts_with("quelvo_")) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::optional<std::filesystem::path> find_latest_log_file(const std::filesystem::path& logs_dir) {
  auto candidates = log_candidates(logs_dir);
  if (candidates.empty()) return std::nullopt;
  return candidates.back();
}

void prune_old_logs(const std::filesystem::path& logs_dir) {
  auto candidates = log_candidates(logs_dir);
  if (candidates.size() <= kKeepLogFiles) return;
  std::size_t remove_count = candidates.size() - kKeepLogFiles;
  for (std::size_t i = 0; i < remove_count; ++i) {
    std::error_code ec;
    if (std::filesystem::remove(candidates[i], ec) && !ec) {
      info(kTargetApp, "Removed old log file: {}", util::debug_quote_path(candidates[i]));
    }
  }
}

bool enabled(Level level, std::string_view target) {
  if (auto filter = logger().filter.load()) return filter->enabled(level, target);
  return level <= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message) {
  Logger& l = logger();
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  bool to_stderr;
  {
    std::lock_guard lock(l.file_mutex);
    if (l.fd >= 0) {
      write_whole(l.fd, line);
    } else if (l.holding) {
      if (l.held.size() < kMaxHeldLines) {
        l.held.push_back(line);
      } else {
        ++l.held_dropped;
      }
    }
    to_stderr = l.installed;
  }
  if (to_stderr) write_whole(STDERR_FILENO, line);

  ObserverSlot& slot = observer_slot();
  std::shared_ptr<const Observer> observer;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.observer) return;
    observer = slot.observer;
    ++slot.running;
  }
  ++t_observer_calls;
  struct EndOfCall {
    ObserverSlot& slot;
    ~EndOfCall() {  // also when the observer throws
      --t_observer_calls;
      {
        std::lock_guard lock(slot.mutex);
        --slot.running;
      }
      slot.idle.notify_all();
    }
  } end_of_call{slot};
  (*observer)(level, target, message);
}

void set_observer(Observer observer) {
  ObserverSlot& slot = observer_slot();
  std::shared_ptr<const Observer> previous;
  {
    std::unique_lock lock(slot.mutex);
    previous = std::move(slot.observer);
    if (observer) slot.observer = std::make_shared<const Observer>(std::move(observer));
    // Calls that started before the swap end before this returns; later ones see the new one.
    slot.idle.wait(lock, [&] { return slot.running == t_observer_calls; });
  }
  // `previous` goes here, outside the lock, in case what it holds logs as it is destroyed.
}

}  // namespace quelvo::log
