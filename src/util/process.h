#pragma once
// Child processes, always started by absolute path with an argument vector (never through a shell
// string built from data).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace quelvo::util {

struct ExitStatus {
  bool exited = false;  // ended by exit(): `code` is valid; otherwise ended by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  std::string describe() const;  // "exit status: 1" / "signal: 9 (SIGKILL)"
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  // Variables set (or replaced) on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Start the child as the leader of a new process group, so a signal can reach all it starts.
  bool new_process_group = false;
  // Signals the child starts with blocked (none by default).
  std::vector<int> blocked_signals;
};

// A running or ended child. Dropping it closes its pipes but neither kills nor reaps it unless it
// has already been waited for; call `wait` (or `kill` then `wait`) to reap.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Pipe ends (or -1): standard input's write end, the others' read ends. The caller may take
  // ownership with release_*.
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  int release_stdin() { return std::exchange(in_fd_, -1); }
  int release_stdout() { return std::exchange(out_fd_, -1); }
  int release_stderr() { return std::exchange(err_fd_, -1); }

  // Sends a signal to the child (or to its whole group when it leads one and `group` is set).
  bool kill(int signal, bool group = false) const;
  // Non-blocking: the status once the child has ended.
  std::optional<ExitStatus> try_wait();
  ExitStatus wait();

  // The write end of a standard input pipe (Stdio::Pipe), owned from now on.
  void set_stdin(int fd) { in_fd_ = fd; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> status_;
};

Result<Child> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const SpawnOptions& options = {});

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end and collects its standard output and error.
Result<Output> run_capture(const std::filesystem::path& program,
                           const std::vector<std::string>& args);

// Reads everything from a file descriptor until end of file.
std::string read_all(int fd);

}  // namespace quelvo::util
