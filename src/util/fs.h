#pragma once
// File helpers.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace quelvo::util {

// Files and folders that only the user may read: settings, the catalogue cache, the logs (they
// hold dictated text).
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Writes `content` to a temporary file in the same folder, flushes it and renames it over `path`,
// so readers see either the old or the new content, never a torn file. When `path` is a symbolic
// link, the link's final target is replaced (the temporary file lies in the target's folder) and
// the link stays. With `mode` the file gets exactly those permissions whatever the umask;
// without, a new file gets 0666 reduced by the umask.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<mode_t> mode = std::nullopt);

// Writes `content` as the new file `path`, complete and synced to the disk (the folder entry too)
// before the name appears; fails, leaving nothing, when `path` exists or the data do not fit.
Status write_new_file(const std::filesystem::path& path, std::string_view content,
                      std::optional<mode_t> mode = std::nullopt);

// The system calls by which write_file_atomic and write_new_file put data and names on the disk.
// A test replaces them to watch their order (the sync of a file before its name appears); the
// program never does.
struct FileCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
};
// The calls in use; at start the system's own.
const FileCalls& file_calls();
// Puts `calls` in use and answers those it replaces. Not for use while a write runs on another
// thread.
FileCalls replace_file_calls(const FileCalls& calls);

// Removes the temporary files that write_file_atomic left for `path` (the same link resolution)
// when a process was killed during a save: only names of its own pattern, and only those whose
// save has ended (see remove_stale_scratch).
void remove_stale_temp_files(const std::filesystem::path& path);

// A private folder "<prefix><pid>-XXXXXX" for work that is moved into place once it is complete.
// The object holds a lock on the folder for as long as it lives; the kernel drops the lock when
// the process ends, however it ends and whatever PID namespace it runs in, so the lock (and not
// the pid in the name, which another namespace may not see or may see as another process) tells
// whether the owner is still at work. Dropping the object ends the claim; the folder stays.
class ScratchFolder {
 public:
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&& other) noexcept;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<ScratchFolder> make_scratch_folder(const std::filesystem::path& parent,
                                                   std::string_view prefix);
  ScratchFolder(std::filesystem::path path, int lock_fd)
      : path_(std::move(path)), lock_fd_(lock_fd) {}

  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// A new ScratchFolder in `parent`.
Result<ScratchFolder> make_scratch_folder(const std::filesystem::path& parent,
                                          std::string_view prefix);

// Removes the entries of `folder` named "<prefix><pid>-<letters and digits>" (the names of
// make_scratch_folder and of write_file_atomic's temporary files) whose owner's lock can be
// taken: their owner has ended. Answers what it removed.
std::vector<std::filesystem::path> remove_stale_scratch(const std::filesystem::path& folder,
                                                        std::string_view prefix);

// The file that a write to `path` replaces: `path` itself, or the end of its chain of symbolic
// links.
std::filesystem::path resolve_link_chain(const std::filesystem::path& path);

// Reads from a file descriptor until end of file.
Result<std::string> read_fd(int fd);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// The system's description of an errno value.
std::string errno_text(int err);

}  // namespace quelvo::util
