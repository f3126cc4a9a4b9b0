#pragma once
// The server process of one start: the wrapper shell that runs llama-server, with a thread that
// drains the shell's standard error (which the server inherits) into a bounded tail, so a chatty
// server never blocks on a full pipe and nothing waits on a pipe another process still holds.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm_server/listener.h"
#include "llm_server/llm_server.h"
#include "util/expected.h"
#include "util/fs.h"
#include "util/process.h"

namespace quelvo::llm_server {

// How much of the server's standard error is kept (the last bytes).
inline constexpr std::size_t kStderrTailBytes = 64 * 1024;

// The wrapper script run by "/bin/sh -c": the server path is $0, its arguments the positional
// parameters. It starts the server in the background in the server's own folder (llama.cpp also
// loads its CPU backend libraries from the working folder, so whatever folder the program was
// started in must not be it), ends it on TERM, INT or HUP, and exits with the server's status
// when the server ends by itself. It polls nothing and starts nothing while it waits:
// - its standard input is a pipe whose only write end the program holds; a reader in the
//   background sees its end once the program has ended, however it ended (also before its own
//   parent has reaped it, and whatever adopted the wrapper), and sends TERM to the wrapper's
//   whole group;
// - the server runs under `setpriv --pdeathsig KILL`, so a wrapper that is killed outright (KILL
//   leaves it no clean-up) takes its server with it.
// Its first line names it, for the clean-up of servers an earlier run left behind.
extern const std::string_view kWrapperScript;

// What one start runs: "/bin/sh" with its arguments and the variables set on top of the
// program's environment.
struct Launch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The key that one server process requires on every request except its health probe: 32 bytes
// of the system's random source, as hex, in a file that only the user can read, in a private
// folder of its own (0700) that goes with the object. The server reads the key from the file, so
// it never stands on a command line, where every local user could read it.
class ServerKey {
 public:
  // In the user's runtime folder ($XDG_RUNTIME_DIR), else the system's temporary folder.
  static Result<std::unique_ptr<ServerKey>> create();
  // Removes the key folders there whose run has ended.
  static void remove_stale();
  // Where `parent` says (for tests).
  static Result<std::unique_ptr<ServerKey>> create_in(const std::filesystem::path& parent);
  ~ServerKey();
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;

  const std::string& key() const { return key_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  ServerKey(std::string key, util::ScratchFolder folder, std::filesystem::path file)
      : key_(std::move(key)), folder_(std::move(folder)), file_(std::move(file)) {}

  std::string key_;
  util::ScratchFolder folder_;  // claimed while the key lives
  std::filesystem::path file_;
};

// The 18 server arguments for a model file, port and key file.
std::vector<std::string> server_arguments(const std::filesystem::path& model_path,
                                          std::uint16_t port,
                                          const std::filesystem::path& key_file);

// The library path handed to the server: binaries_dir, binaries_dir/../Resources/binaries,
// binaries_dir/../Resources/libs and, when set, the development binaries folder.
std::string library_path(const std::filesystem::path& binaries_dir,
                         const std::optional<std::filesystem::path>& dev_binaries_dir);

// The development binaries folder of this build, if it has one.
std::optional<std::filesystem::path> dev_binaries_dir();

Launch build_launch(const std::filesystem::path& server_exe,
                    const std::filesystem::path& model_path, std::uint16_t port,
                    const std::filesystem::path& key_file,
                    const std::filesystem::path& binaries_dir);

// Standard error drained by a thread of its own into the last kStderrTailBytes. The thread sleeps
// in poll until the server writes, the pipe ends or close() wakes it through a pipe of its own.
class StderrTail {
 public:
  StderrTail() = default;
  StderrTail(const StderrTail&) = delete;
  StderrTail& operator=(const StderrTail&) = delete;
  ~StderrTail();
  // Takes ownership of the read end `fd` and starts the drain thread.
  static std::shared_ptr<StderrTail> start(int fd);
  // Waits (at most `limit`) until the pipe reached its end, then gives what was kept.
  std::string text_after_end(std::chrono::milliseconds limit);
  // Lets the drain thread end even while another process still holds the pipe.
  void close();

 private:
  void drain(int fd);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string tail_;
  bool ended_ = false;
  bool closing_ = false;
  // Read and write ends of the pipe close() writes to; -1 when it could not be made (the thread
  // then looks at closing_ every kDrainPollMs instead).
  int wake_[2] = {-1, -1};
};

class ServerProcess {
 public:
  ServerProcess(util::Child wrapper, std::shared_ptr<StderrTail> err, std::uint64_t generation,
                std::unique_ptr<ServerKey> key)
      : wrapper_(std::move(wrapper)),
        err_(std::move(err)),
        generation_(generation),
        key_(std::move(key)) {}
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return wrapper_.pid(); }
  std::uint64_t generation() const { return generation_; }
  util::Child& wrapper() { return wrapper_; }
  StderrTail& stderr_tail() { return *err_; }
  // What every request to this process sends as "Authorization: Bearer <key>".
  const std::string& api_key() const { return key_->key(); }
  // The listening socket that the readiness watch found this process to hold, once it did
  // (read and written with `child` locked). Nothing is sent to the port before.
  const std::optional<OwnListener>& listener() const { return listener_; }
  void set_listener(OwnListener listener) { listener_ = listener; }

  // TERM to the wrapper's whole process group, up to 10 exit checks 50 ms apart, then KILL to
  // the group and a blocking wait. Returns once no process of the group is left (KILL to any
  // that remains, at most 2 s), so nothing of a stopped server outlives the stop.
  void terminate();

 private:
  static void end_group(pid_t group);

  util::Child wrapper_;
  std::shared_ptr<StderrTail> err_;
  std::uint64_t generation_;
  std::unique_ptr<ServerKey> key_;  // its file goes with the process object
  std::optional<OwnListener> listener_;
};

// Spawns the launch: its own process group, standard output to the null device, standard error
// into a StderrTail. The process object keeps `key`, whose file the launch names.
Result<ServerProcessPtr> spawn_server(const Launch& launch, std::uint64_t generation,
                                      std::unique_ptr<ServerKey> key);

// Binds 127.0.0.1:0, reads back the port the system chose, and closes the socket.
Result<std::uint16_t> probe_free_port();

}  // namespace quelvo::llm_server
