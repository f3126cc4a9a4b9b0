/*
 * Mounts a size-limited tmpfs on a temporary folder and drives it into the two states in which
 * writes fail: full and read-only. The first object built moves the process into a private mount
 * namespace, and later ones reuse that outcome, good or bad. If entering the namespace or mounting
 * fails, the constructor keeps the reason and leaves the object unmounted, so callers check for a
 * mount before they fill or remount it.
 */
#include "testing/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quelvo::testing {
namespace {

bool write_whole(const char* path, const std::string& text) {
  // No O_CREAT, since the targets are existing /proc files. The kernel takes an ID map in one
  // write, so a short write counts as a failure and is not continued.
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of this process's own, where mounts do not reach the rest of the machine.
std::string enter_private_mounts() {
  // Runs once per process. A new user namespace is refused to a process with several threads, so
  // without root the first disk has to be made before other threads start.
  static std::string result = []() -> std::string {
    // The IDs are read before unshare(), because a user namespace without a map reports the
    // overflow IDs.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid != 0) {
      // An unprivileged user gets the right to mount inside a user namespace of its own.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return std::string("no user and mount namespace: ") + std::strerror(errno);
      }
      // The kernel refuses an unprivileged gid_map until setgroups is denied, so this comes first.
      write_whole("/proc/self/setgroups", "deny");
      if (!write_whole("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !write_whole("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        return "cannot map the user into its namespace";
      }
    } else if (!std::getenv("QUELVO_PRIVATE_SHM") && ::unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace: ") + std::strerror(errno);
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    return "";
  }();
  return result;
}

}  // namespace

SmallDisk::SmallDisk(std::size_t bytes) : bytes_(bytes) {
  why_ = enter_private_mounts();
  if (!why_.empty()) return;
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

void SmallDisk::fill(std::size_t spare) {
  const auto spare_path = path() / "spare";
  // The reserve takes its space before the filler runs and gives it back afterwards.
  if (spare > 0) {
    std::ofstream(spare_path, std::ios::binary) << std::string(spare, 's');
  }
  int fd = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial page.
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
  }
  if (spare > 0) std::filesystem::remove(spare_path);
}

void SmallDisk::empty() {
  std::filesystem::remove(path() / "filler");
}

bool SmallDisk::set_read_only(bool read_only) {
  std::string options = "size=" + std::to_string(bytes_) + ",mode=0700";
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return ::mount("tmpfs", path().c_str(), "tmpfs", flags, options.c_str()) == 0;
}

}  // namespace quelvo::testing
