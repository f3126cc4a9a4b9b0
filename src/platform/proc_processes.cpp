#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/processes.h"
#include "util/fs.h"

namespace quelvo::platform {
namespace {

// The whole of a small /proc file (their sizes read as 0, so read until the end).
std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The value of a "Key:\tvalue" line of /proc/N/status.
std::string_view status_field(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    auto end = status.find('\n', at);
    std::string_view line = status.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      return line;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

template <typename T>
std::optional<T> leading_number(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  return value;
}

// The arguments as ps shows them: separated by blanks, line feeds as blanks, other control
// characters as '?'.
std::string command_of(std::string_view cmdline) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::string out(cmdline);
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte == '\n') {
      c = ' ';
    } else if (byte < 0x20 || byte == 0x7f) {
      c = '?';
    }
  }
  return out;
}

// The parent pid of /proc/N/stat ("pid (name) state ppid ..."; the name may hold blanks and
// parentheses, so the fields are counted from the last ')'), read relative to /proc's `dir`.
std::optional<pid_t> parent_of(int dir, std::string_view pid_text) {
  char path[32];
  auto written = fmt::format_to_n(path, sizeof path - 1, "{}/stat", pid_text);
  if (written.size >= sizeof path) return std::nullopt;
  *written.out = '\0';
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 4 >= stat.size()) return std::nullopt;
  // ") S 1234 ...": the state, then the parent.
  stat.remove_prefix(close_paren + 4);
  return leading_number<pid_t>(stat);
}

// The children of `parent` as the kernel lists them per thread in /proc/P/task/T/children (a
// child's parent is the thread that started it); nothing when the kernel keeps no such lists.
// When a thread ends, its children move to another thread of the process, perhaps one whose
// list was read already, so the lists hold still only for a parent whose threads do not end
// while they are read: not this program, whose threads come and go, but process 1, onto whose
// first thread the kernel moves every orphan.
std::optional<std::vector<pid_t>> children_of(pid_t parent) {
  const std::string tasks_dir = fmt::format("/proc/{}/task", parent);
  DIR* tasks = ::opendir(tasks_dir.c_str());
  if (!tasks) {
    return errno == ENOENT ? std::optional<std::vector<pid_t>>(std::vector<pid_t>{})
                           : std::nullopt;
  }
  std::vector<pid_t> out;
  bool readable = true;
  while (dirent* d = ::readdir(tasks)) {
    if (d->d_name[0] == '.') continue;
    auto text = read_proc_file(fmt::format("{}/{}/children", tasks_dir, d->d_name));
    if (!text) {
      // A thread that ended meanwhile has no file left; a kernel without the file has none at all.
      if (errno == ENOENT && ::faccessat(::dirfd(tasks), d->d_name, F_OK, 0) == 0) {
        readable = false;
        break;
      }
      continue;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto blank = rest.find(' ');
      if (auto pid = leading_number<pid_t>(rest.substr(0, blank))) out.push_back(*pid);
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
  }
  ::closedir(tasks);
  if (!readable) return std::nullopt;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The entry of one process, or nothing when it ended while being read or `wanted` leaves it out
// (asked before the command line is read).
std::optional<ProcessEntry> read_entry(std::string_view pid_text, pid_t pid,
                                       const ProcessFilter& wanted) {
  const std::string dir = fmt::format("/proc/{}/", pid_text);
  auto status = read_proc_file(dir + "status");
  if (!status) return std::nullopt;
  // "Uid:" holds the real, effective, saved and file-system user ids.
  std::string_view uids = status_field(*status, "Uid");
  auto tab = uids.find_first_of("\t ");
  auto euid =
      tab == std::string_view::npos ? std::nullopt : leading_number<uid_t>(uids.substr(tab + 1));
  auto ppid = leading_number<pid_t>(status_field(*status, "PPid"));
  if (!euid || !ppid) return std::nullopt;
  ProcessEntry entry{*euid, pid, *ppid, {}};
  if (wanted && !wanted(entry)) return std::nullopt;
  auto cmdline = read_proc_file(dir + "cmdline");
  if (!cmdline) return std::nullopt;
  entry.command = command_of(*cmdline);
  if (entry.command.empty()) {
    entry.command = fmt::format("[{}]", status_field(*status, "Name"));
    if (status_field(*status, "State").starts_with('Z')) entry.command += " <defunct>";
  }
  return entry;
}

}  // namespace

Result<std::vector<ProcessEntry>> Processes::list_where(const ProcessFilter& wanted) {
  TRY_ASSIGN(auto all, list());
  std::erase_if(all, [&](const ProcessEntry& e) { return !wanted(e); });
  return all;
}

Result<std::vector<ProcessEntry>> Processes::list_children(pid_t parent,
                                                           const ProcessFilter& wanted) {
  return list_where(
      [&](const ProcessEntry& e) { return e.ppid == parent && (!wanted || wanted(e)); });
}

Result<std::vector<ProcessEntry>> ProcProcesses::list() {
  return scan(std::nullopt, nullptr);
}

Result<std::vector<ProcessEntry>> ProcProcesses::list_where(const ProcessFilter& wanted) {
  return scan(std::nullopt, wanted);
}

Result<std::vector<ProcessEntry>> ProcProcesses::list_children(pid_t parent,
                                                               const ProcessFilter& wanted) {
  return scan(parent, [&](const ProcessEntry& e) {
    return e.ppid == parent && (!wanted || wanted(e));
  });
}

Result<std::vector<ProcessEntry>> ProcProcesses::scan(std::optional<pid_t> parent,
                                                      const ProcessFilter& wanted) {
  // The parent's own lists spare reading every process of the machine; each child's entry is
  // still read from its own files, and `wanted` checks its parent again.
  if (parent && *parent != ::getpid()) {
    if (auto children = children_of(*parent)) {
      std::vector<ProcessEntry> out;
      for (pid_t pid : *children) {
        if (auto entry = read_entry(std::to_string(pid), pid, wanted)) {
          out.push_back(std::move(*entry));
        }
      }
      return out;
    }
  }
  DIR* proc = ::opendir("/proc");
  if (!proc) return fail(fmt::format("cannot read /proc: {}", util::errno_text(errno)));
  std::vector<ProcessEntry> out;
  while (dirent* d = ::readdir(proc)) {
    std::string_view name = d->d_name;
    auto pid = leading_number<pid_t>(name);
    if (!pid || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (parent && parent_of(::dirfd(proc), name) != parent) continue;
    if (auto entry = read_entry(name, *pid, wanted)) out.push_back(std::move(*entry));
  }
  ::closedir(proc);
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace quelvo::platform
