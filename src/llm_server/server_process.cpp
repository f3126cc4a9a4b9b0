#include "llm_server/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "util/clock.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/thread.h"

namespace quelvo::llm_server {

using namespace std::chrono_literals;

const std::string_view kWrapperScript = R"(# quelvo-llm-wrapper
server="$0"
if [ -x /usr/bin/setpriv ]; then
  set -- /usr/bin/setpriv --pdeathsig KILL -- "$server" "$@"
else
  set -- "$server" "$@"
fi
(cd "${server%/*}" && exec "$@" </dev/null) &
child="$!"
exec 3<&0 </dev/null
(read -r _ <&3 || :; kill -TERM 0) &
watcher="$!"
exec 3<&-
cleanup() {
  kill "$watcher" 2>/dev/null || true
  kill -TERM "$child" 2>/dev/null || true
  sleep 0.2
  kill -KILL "$child" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
}
trap 'cleanup; exit 0' TERM INT HUP
wait "$child"
status="$?"
kill "$watcher" 2>/dev/null || true
exit "$status"
)";

namespace {
constexpr auto kTermPolls = 10;
constexpr auto kTermPollInterval = 50ms;
// Only when the stderr drain's wake-up pipe could not be made.
constexpr auto kDrainPollMs = 200;
constexpr auto kGroupEndLimit = 2s;
constexpr auto kGroupEndPoll = 5ms;
constexpr std::string_view kKeyFolderPrefix = "quelvo-llm-key-";
constexpr std::size_t kKeyBytes = 32;

// `bytes` bytes of the system's random source, as lower-case hex.
Result<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read random bytes: {}", util::errno_text(errno)));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xF]);
  }
  return hex;
}

void run_kill(std::string_view signal, pid_t group_leader) {
  // "--" so that the negative number names the process group, not an option.
  (void)util::run_capture("/bin/kill",
                          {std::string(signal), "--", fmt::format("-{}", group_leader)});
}

// The user's runtime folder ($XDG_RUNTIME_DIR), else the system's temporary folder.
Result<std::filesystem::path> key_parent() {
  std::error_code ec;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime && *runtime && std::filesystem::is_directory(runtime, ec)) {
    return std::filesystem::path(runtime);
  }
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(fmt::format("no folder for the LLM server's key: {}", ec.message()));
  return temp;
}
}  // namespace

Result<std::unique_ptr<ServerKey>> ServerKey::create() {
  TRY_ASSIGN(auto parent, key_parent());
  return create_in(parent);
}

void ServerKey::remove_stale() {
  if (auto parent = key_parent()) util::remove_stale_scratch(*parent, kKeyFolderPrefix);
}

Result<std::unique_ptr<ServerKey>> ServerKey::create_in(const std::filesystem::path& parent) {
  auto key = random_hex(kKeyBytes);
  if (!key) return fail(key.error());
  auto folder = util::make_scratch_folder(parent, kKeyFolderPrefix);
  if (!folder) {
    return fail(fmt::format("cannot create a folder for the LLM server's key in {}: {}",
                            util::debug_quote_path(parent), folder.error()));
  }
  // The object owns the folder from here on, so a failure below removes it.
  const std::filesystem::path file = folder->path() / "api-key";
  std::unique_ptr<ServerKey> made(new ServerKey(*key, std::move(*folder), file));
  if (auto written = util::write_file_atomic(made->file_, *key + "\n", util::kPrivateFileMode);
      !written) {
    return fail(fmt::format("cannot write the LLM server's key file {}: {}",
                            util::debug_quote_path(made->file_), written.error()));
  }
  return made;
}

ServerKey::~ServerKey() {
  std::error_code ec;
  std::filesystem::remove_all(folder_.path(), ec);
}

std::vector<std::string> server_arguments(const std::filesystem::path& model_path,
                                          std::uint16_t port,
                                          const std::filesystem::path& key_file) {
  // No "--log-disable": with it the server writes nothing when a model fails to load, and the
  // exit diagnosis could not tell the user what is wrong. Its standard error is drained anyway.
  return {"-m",
          util::utf8_lossy(model_path.string()),
          "--port",
          std::to_string(port),
          "--host",
          "127.0.0.1",
          "--ctx-size",
          "0",
          "-ngl",
          "99",
          "--threads",
          "4",
          "--reasoning",
          "off",
          "--chat-template-kwargs",
          R"({"enable_thinking": false})",
          // Without a key the server takes requests from every local process and, through its
          // open CORS policy, from every web page in the user's browser.
          "--api-key-file",
          util::utf8_lossy(key_file.string())};
}

std::string library_path(const std::filesystem::path& binaries_dir,
                         const std::optional<std::filesystem::path>& dev_binaries_dir) {
  // Textual joins: the ".." stays in the path.
  std::string dir = binaries_dir.string();
  std::string out = dir;
  out += ":" + (binaries_dir / "../Resources/binaries").string();
  out += ":" + (binaries_dir / "../Resources/libs").string();
  if (dev_binaries_dir) out += ":" + dev_binaries_dir->string();
  return out;
}

std::optional<std::filesystem::path> dev_binaries_dir() {
  std::string_view dev = QUELVO_DEV_BINARIES_DIR;
  if (dev.empty()) return std::nullopt;
  return std::filesystem::path(dev) / "binaries";
}

Launch build_launch(const std::filesystem::path& server_exe,
                    const std::filesystem::path& model_path, std::uint16_t port,
                    const std::filesystem::path& key_file,
                    const std::filesystem::path& binaries_dir) {
  Launch launch;
  launch.program = "/bin/sh";
  // Absolute, because the server runs in its own folder (see kWrapperScript).
  std::error_code ec;
  auto exe = std::filesystem::absolute(server_exe, ec);
  if (ec) exe = server_exe;
  auto model = std::filesystem::absolute(model_path, ec);
  if (ec) model = model_path;
  launch.args = {"-c", std::string(kWrapperScript), exe.string()};
  auto key = std::filesystem::absolute(key_file, ec);
  if (ec) key = key_file;
  for (auto& a : server_arguments(model, port, key)) launch.args.push_back(std::move(a));
  std::string libs = library_path(binaries_dir, dev_binaries_dir());
  // macOS's loader reads DYLD_LIBRARY_PATH, Linux's reads LD_LIBRARY_PATH: both get the list.
  launch.env = {{"DYLD_LIBRARY_PATH", libs}, {"LD_LIBRARY_PATH", libs}};
  return launch;
}

std::shared_ptr<StderrTail> StderrTail::start(int fd) {
  auto tail = std::make_shared<StderrTail>();
  if (fd < 0) {
    tail->ended_ = true;
    return tail;
  }
  if (::pipe2(tail->wake_, O_CLOEXEC | O_NONBLOCK) != 0) tail->wake_[0] = tail->wake_[1] = -1;
  auto started = util::spawn_detached("llm-stderr", [tail, fd] { tail->drain(fd); });
  if (!started) {
    ::close(fd);
    tail->ended_ = true;
  }
  return tail;
}

StderrTail::~StderrTail() {
  for (int w : wake_) {
    if (w >= 0) ::close(w);
  }
}

void StderrTail::drain(int fd) {
  char buf[8192];
  const int timeout = wake_[0] >= 0 ? -1 : kDrainPollMs;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) break;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (p[0].revents == 0) continue;  // a time-out or close()'s wake-up: closing_ decides
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    tail_.append(buf, static_cast<std::size_t>(n));
    if (tail_.size() > kStderrTailBytes) tail_.erase(0, tail_.size() - kStderrTailBytes);
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

std::string StderrTail::text_after_end(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return ended_; });
  return tail_;
}

void StderrTail::close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  if (wake_[1] >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up; the drain thread reads none of them.
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
  }
}

void ServerProcessDeleter::operator()(ServerProcess* process) const {
  delete process;
}

ServerProcess::~ServerProcess() {
  if (err_) err_->close();
}

void ServerProcess::terminate() {
  const pid_t pid = wrapper_.pid();
  run_kill("-TERM", pid);
  bool ended = false;
  for (int i = 0; i < kTermPolls && !ended; ++i) {
    ended = wrapper_.try_wait().has_value();
    if (!ended) util::clock().sleep_for(kTermPollInterval);
  }
  if (!ended && !wrapper_.try_wait()) {
    run_kill("-KILL", pid);
    (void)wrapper_.wait();
  }
  end_group(pid);
}

void ServerProcess::end_group(pid_t group) {
  // The wrapper is gone, but its group may not be: a process the wrapper's own clean-up did not
  // end, or the server that the group's KILL reached and that is still exiting (the system, not
  // this program, reaps it now that its parent is gone). Real time, since this waits on the
  // kernel and not on a delay of the program's own.
  const auto deadline = std::chrono::steady_clock::now() + kGroupEndLimit;
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    ::kill(-group, SIGKILL);
    std::this_thread::sleep_for(kGroupEndPoll);
  }
}

Result<ServerProcessPtr> spawn_server(const Launch& launch, std::uint64_t generation,
                                      std::unique_ptr<ServerKey> key) {
  util::SpawnOptions options;
  options.env = launch.env;
  // The wrapper's lifeline: this program holds the only write end, and the kernel closes it
  // however the program ends.
  options.in = util::Stdio::Pipe;
  options.out = util::Stdio::Null;
  options.err = util::Stdio::Pipe;
  // Its own process group: TERM and KILL reach the wrapper and the server together, so no stop
  // leaves a server behind whatever the wrapper was doing when the signal came.
  options.new_process_group = true;
  auto child = util::spawn(launch.program, launch.args, options);
  if (!child) return fail(child.error());
  auto tail = StderrTail::start(child->release_stderr());
  return ServerProcessPtr(
      new ServerProcess(std::move(*child), std::move(tail), generation, std::move(key)));
}

Result<std::uint16_t> probe_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("cannot open a socket: {}", util::errno_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(fmt::format("cannot choose a port on 127.0.0.1: {}", util::errno_text(err)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quelvo::llm_server
