#include "util/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quelvo::util {
namespace {

namespace fs = std::filesystem;

// Temporary files are named "<file name>.tmp-<pid>-<counter>".
constexpr std::string_view kTempMark = ".tmp-";
constexpr int kMaxLinkHops = 40;

fs::path temp_path_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target;
  tmp += fmt::format("{}{}-{}", kTempMark, ::getpid(), counter.fetch_add(1));
  return tmp;
}

bool all_alnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The process id in a name "<prefix><pid>-<letters and digits>", or none for any other name.
std::optional<pid_t> scratch_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto dash = name.find('-');
  if (dash == std::string_view::npos || !all_alnum(name.substr(dash + 1))) return std::nullopt;
  std::string_view pid_text = name.substr(0, dash);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// How often a save or a new scratch folder tries a fresh name when a clean-up took its entry in
// the moment between its creation and its lock.
constexpr int kClaimTries = 3;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the owner's lock on `fd`, the entry just created at `path`. False when a clean-up took
// the entry first (it holds the lock, or the entry is gone): it then removes it.
bool claim(int fd, const fs::path& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

// Removes `path` when its owner's lock can be taken, with the lock held, so that no owner can
// claim it meanwhile. An entry that cannot be opened (another user's, a link) stays.
bool remove_if_unclaimed(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held {
  }, named{};
  // Only the program's own user's entries: in a shared folder such as /tmp, a run as root could
  // otherwise take another user's entry for stale and remove it.
  if (::fstat(fd, &held) == 0 && held.st_uid == ::geteuid() &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      same_file(held, named)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    removed = !ec;
  }
  ::close(fd);
  return removed;
}

FileCalls& calls_in_use() {
  static FileCalls calls{::write, ::fsync, ::rename, ::link};
  return calls;
}

}  // namespace

const FileCalls& file_calls() {
  return calls_in_use();
}

FileCalls replace_file_calls(const FileCalls& calls) {
  return std::exchange(calls_in_use(), calls);
}

std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

fs::path resolve_link_chain(const fs::path& path) {
  fs::path p = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;  // a loop: the rename then fails like any other
}

namespace {
// A temporary file beside a save's target, written and synced, and locked by its owner until the
// descriptor is closed, so that a clean-up by another process leaves it alone until it has been
// put in place.
struct SyncedTemp {
  fs::path path;
  int fd = -1;
};

// Writes `content` to a new, locked temporary file beside `target` and syncs it to the disk. On
// failure nothing is left behind.
Result<SyncedTemp> write_synced_temp(const fs::path& target, std::string_view content,
                                     std::optional<mode_t> mode) {
  fs::path tmp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    if (tries == kClaimTries) return fail("the temporary file was taken by a clean-up");
    tmp = temp_path_for(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (fd < 0) return fail(errno_text(errno));
    if (!claim(fd, tmp)) {
      ::close(fd);
      fd = -1;
    }
  }
  auto give_up = [&](int err) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return fail(errno_text(err));
  };
  // The mode given to open is reduced by the umask; an exact mode is set afterwards.
  if (mode && ::fchmod(fd, *mode) != 0) return give_up(errno);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = file_calls().write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (file_calls().fsync(fd) != 0) return give_up(errno);
  return SyncedTemp{tmp, fd};
}
}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view content,
                         std::optional<mode_t> mode) {
  const fs::path target = resolve_link_chain(path);
  TRY_ASSIGN(SyncedTemp tmp, write_synced_temp(target, content, mode));
  if (file_calls().rename(tmp.path.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.path.c_str());
    ::close(tmp.fd);
    return fail(errno_text(err));
  }
  // The content was synced: what closing might report is of no consequence now.
  ::close(tmp.fd);
  return {};
}

Status write_new_file(const fs::path& path, std::string_view content, std::optional<mode_t> mode) {
  TRY_ASSIGN(SyncedTemp tmp, write_synced_temp(path, content, mode));
  // link() never replaces an existing name, unlike rename().
  int rc = file_calls().link(tmp.path.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.path.c_str());
  ::close(tmp.fd);
  if (rc != 0) return fail(errno_text(err));
  // The new name itself is made durable too.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(errno_text(errno));
  int sync_rc = file_calls().fsync(dir);
  int sync_err = errno;
  ::close(dir);
  if (sync_rc != 0) return fail(errno_text(sync_err));
  return {};
}

std::vector<fs::path> remove_stale_scratch(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!scratch_owner(it->path().filename().string(), prefix)) continue;
    if (remove_if_unclaimed(it->path())) removed.push_back(it->path());
  }
  return removed;
}

void remove_stale_temp_files(const fs::path& path) {
  const fs::path target = resolve_link_chain(path);
  remove_stale_scratch(target.parent_path(), target.filename().string() + std::string(kTempMark));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    path_ = std::move(other.path_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

ScratchFolder::~ScratchFolder() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<ScratchFolder> make_scratch_folder(const fs::path& parent, std::string_view prefix) {
  for (int tries = 0; tries < kClaimTries; ++tries) {
    std::string tmpl = (parent / fmt::format("{}{}-XXXXXX", prefix, ::getpid())).string();
    if (!::mkdtemp(tmpl.data())) return fail(errno_text(errno));
    // Close-on-exec: a child must not keep the folder claimed after this process has ended.
    int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      ::rmdir(tmpl.c_str());
      return fail(errno_text(err));
    }
    if (claim(fd, tmpl)) return ScratchFolder(fs::path(tmpl), fd);
    ::close(fd);
  }
  return fail("the new folder was taken by a clean-up");
}

Result<std::string> read_fd(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return fail(errno_text(errno));
    }
  }
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  auto data = read_fd(fd);
  ::close(fd);
  return data;
}

}  // namespace quelvo::util
