// The process add-on: the restart executes the program's own file again.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/linux_addons.h"
#include "util/fs.h"

namespace quelvo::platform {
namespace {

constexpr std::string_view kSelfExe = "/proc/self/exe";
// What the kernel appends to the link once the file of a running program has been replaced.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The arguments of this run, as the kernel holds them: each one ends with a NUL byte.
Result<std::vector<std::string>> own_arguments() {
  auto text = util::read_file("/proc/self/cmdline");
  if (!text) return fail(fmt::format("Failed to read the program's arguments: {}", text.error()));
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return fail("Failed to read the program's arguments: none are recorded");
  return args;
}

// The executable's path. Once a file has taken the running one's name, the kernel names the
// running file with a suffix, which is dropped: the path is where the new file is.
std::string own_executable() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(std::string(kSelfExe), ec);
  if (ec) return std::string(kSelfExe);
  std::string path = target.string();
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

}  // namespace

LinuxProcess::LinuxProcess() : started_from_(own_executable()) {}

Status LinuxProcess::restart_impl() {
  TRY_ASSIGN(std::vector<std::string> args, own_arguments());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Not the running file's path now: an update that swaps the installed folder moves the running
  // file into the folder it then removes.
  const std::string& path = started_from_;

  // The new run starts with nothing of this one: no open descriptor past the standard three and
  // no blocked signal (both survive an exec otherwise).
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &none, &previous);

  ::execv(path.c_str(), argv.data());
  int error = errno;
  if (error == ENOENT && path != kSelfExe) {
    // The file is gone and nothing replaced it: the running image starts again.
    ::execv(std::string(kSelfExe).c_str(), argv.data());
    error = errno;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return fail(fmt::format("Failed to restart {}: {}", path, std::strerror(error)));
}

}  // namespace quelvo::platform
