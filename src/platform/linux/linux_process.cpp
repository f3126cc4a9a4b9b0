// The process add-on: the restart executes the program's own file again, after a check that it
// can.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/linux_addons.h"
#include "platform/os.h"
#include "util/fs.h"

namespace quelvo::platform {
namespace {

constexpr std::string_view kSelfExe = "/proc/self/exe";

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

// The file the restart starts: the one at the path the program was started from, as it is now.
std::string own_executable() {
  auto path = startup_executable_path();
  return path ? path->string() : std::string(kSelfExe);
}

// The first bytes of a file (fewer when it is shorter).
Result<std::string> head_of(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(util::errno_text(errno));
  std::string bytes(size, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, bytes.data(), size, 0);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (n < 0) return fail(util::errno_text(error));
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// ELF's identification and machine fields: class, byte order and e_machine.
constexpr std::size_t kElfHeadSize = 20;
std::string elf_kind(std::string_view head) {
  return std::string(head.substr(4, 2)) + std::string(head.substr(18, 2));
}

// Why execv could not start `path`, or nothing: a regular file that this user may execute, and
// either a program of this machine's kind (ELF of the running program's class, byte order and
// machine) or a script whose interpreter can be executed.
Status startable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(util::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is not a file");
  if (::access(path.c_str(), X_OK) != 0) return fail(util::errno_text(errno));
  auto read = head_of(path, 256);
  if (!read) return fail(read.error());
  const std::string_view head = *read;
  if (head.starts_with("#!")) {
    std::string_view line = head;
    line.remove_prefix(2);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::string interpreter(line.substr(0, line.find_first_of(" \t")));
    if (interpreter.empty() || ::access(interpreter.c_str(), X_OK) != 0) {
      return fail(fmt::format("its interpreter {} cannot be executed", interpreter));
    }
    return {};
  }
  if (head.size() < kElfHeadSize || !head.starts_with("\x7f" "ELF")) {
    return fail("it is not a program that the system can start");
  }
  auto own = head_of(std::string(kSelfExe), kElfHeadSize);
  if (own && own->size() == kElfHeadSize && elf_kind(*own) != elf_kind(head)) {
    return fail("it is a program for another kind of machine");
  }
  return {};
}

}  // namespace

LinuxProcess::LinuxProcess() : started_from_(own_executable()) {}

Status LinuxProcess::check_restart_impl() {
  TRY(own_arguments());
  const std::string& path = started_from_;
  struct stat st {};
  // A file that is gone, with nothing in its place, restarts the running image (below).
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (auto st = startable(path); !st) {
    return fail(fmt::format("Failed to restart {}: {}", path, st.error()));
  }
  return {};
}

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
