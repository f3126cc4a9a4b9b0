/*
 * Starts child processes through posix_spawn and follows each one in a move-only `Child`. `spawn`
 * assembles environment, arguments, signal setup and pipes, then gives the pid and the parent's
 * pipe ends to the handle, which owns those descriptors from then on. The handle stores the exit
 * status once waitpid has delivered it, and later waits answer from that copy. `run_capture` joins
 * the pieces: it spawns with two pipes, drains them, then reaps the child.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "util/fs.h"

extern char** environ;

namespace quelvo::util {
namespace {

// Only one of `code` and `signal` carries meaning, told apart by `exited`. On Linux a raw status
// of 256 gives code 1, and a raw status of 9 gives signal 9.
ExitStatus from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Resetting to -1 makes a second call harmless; the same number could by then belong to another
// open file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status: {}", code);
  // Null for a number without a known abbreviation; the text then has the number alone.
  const char* name = sigabbrev_np(signal);
  return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
}

Child& Child::operator=(Child&& other) noexcept {
  // Without this test a self-move would close the handle's own pipes. The move constructor also
  // comes through here, with its members still at -1, so its closes do nothing.
  if (this != &other) {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    // A moved-from optional would still hold a value; the exchange leaves the source an empty
    // handle.
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool Child::kill(int signal, bool group) const {
  // After reaping, the kernel may give the pid to another process. The sign matters too: to
  // kill(2), 0 means our own group and -1 nearly every process.
  if (pid_ <= 0 || status_) return false;
  // A negative pid addresses a group, and the child's pid names one only if it was started with
  // `new_process_group`.
  return ::kill(group ? -pid_ : pid_, signal) == 0;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // waitpid returns 0 while the child runs, so `status_` stays empty and the next call asks again.
  if (r == pid_) status_ = from_wait_status(status);
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int status = 0;
  pid_t r;
  // A signal handled in this process can interrupt the wait before the child has ended.
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Any other waitpid failure is stored as a default status, for which `success()` is false.
  status_ = r == pid_ ? from_wait_status(status) : ExitStatus{};
  return *status_;
}

Result<Child> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const SpawnOptions& options) {
  if (!program.is_absolute()) {
    return fail(fmt::format("refusing to start {}: not an absolute path", program.string()));
  }

  // Environment: this process's, with the requested variables set on top.
  std::map<std::string, std::string> env;
  // Splits at the first '=': `A=b=c` gives the name `A` and the value `b=c`. Of a repeated name,
  // `emplace` keeps the first entry.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into `env_strings`, which must stay unchanged until posix_spawn has
  // returned; the same holds for `argv_strings` below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program.string());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered like the child's pid, which `Child::kill` relies on.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // The child starts with no blocked signals (unless asked) and default dispositions for the
  // ones we handle.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  for (int blocked : options.blocked_signals) sigaddset(&mask, blocked);
  sigemptyset(&defaults);
  // A signal ignored here would stay ignored across exec, so the child needs an explicit reset.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Serves the failure paths and the success path alike: it closes whichever pipe ends are not -1,
  // so an end to be kept must be swapped out first.
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };

  auto setup = [&](Stdio how, int target, int (&p)[2]) -> bool {
    if (how == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (how == Stdio::Pipe) {
      // Both ends close on exec; the child's end is duplicated onto `target`, which stays open.
      if (::pipe2(p, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&actions, target == 0 ? p[0] : p[1], target);
    }
    // `Inherit` adds no action, and the child shares our descriptor.
    return true;
  };
  if (!setup(options.in, 0, in_pipe) || !setup(options.out, 1, out_pipe) ||
      !setup(options.err, 2, err_pipe)) {
    // Taken before `cleanup`, whose closes may overwrite errno.
    std::string e = std::strerror(errno);
    cleanup();
    return fail(fmt::format("failed to create pipe: {}", e));
  }

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence `strerror(rc)` below.
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  if (rc != 0) {
    cleanup();
    return fail(fmt::format("failed to start {}: {}", program.string(), std::strerror(rc)));
  }
  // Keep our ends (the write end of standard input, the read ends of the others); the rest
  // belong to the child now.
  int in_fd = std::exchange(in_pipe[1], -1);
  int out_fd = std::exchange(out_pipe[0], -1);
  int err_fd = std::exchange(err_pipe[0], -1);
  // Closing the child's write ends here lets our reads reach end of file; a copy left open in this
  // process would hold it off forever.
  cleanup();
  Child child(pid, out_fd, err_fd);
  child.set_stdin(in_fd);
  return child;
}

// A read error gives an empty string, the same as an empty stream.
std::string read_all(int fd) { return read_fd(fd).value_or(std::string()); }

Result<Output> run_capture(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  // Standard input stays at its default, /dev/null, so a program that reads it meets end of file
  // at once.
  SpawnOptions opts;
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  TRY_ASSIGN(Child child, spawn(program, args, opts));
  Output result;
  // Read both pipes together so a child that fills one never blocks on it.
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed write end can show up as POLLHUP without POLLIN; the read then returns 0 and ends
      // that stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the other entry keeps its index. The descriptor
        // itself still belongs to `child`, which closes it.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Waiting before the pipes are drained could deadlock: a child blocked on a full pipe never
  // exits.
  result.status = child.wait();
  return result;
}

}  // namespace quelvo::util
