// Restarts itself once through the Linux process add-on, then reports what the new run sees.
//
// restart_probe <report file> [args...]
// First run: opens a descriptor without close-on-exec, blocks SIGUSR1, optionally replaces its
// own file by the one named in $QUELVO_PROBE_REPLACEMENT or swaps its own folder for the one named
// in $QUELVO_PROBE_SWAP_FOLDER (and removes the old one), and restarts. Second run: writes to the
// report file its pid, whether that descriptor is still open, whether SIGUSR1 is blocked, its
// executable's link, then every argument, one per line.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/linux_addons.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (!std::getenv("QUELVO_PROBE_STAGE")) {
    setenv("QUELVO_PROBE_STAGE", "restarted", 1);
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    setenv("QUELVO_PROBE_FD", std::to_string(fd).c_str(), 1);
    setenv("QUELVO_PROBE_PID", std::to_string(getpid()).c_str(), 1);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    if (const char* folder = std::getenv("QUELVO_PROBE_SWAP_FOLDER")) {
      // What the updater's install does: the running program's folder and the unpacked one trade
      // places in one rename, and the old one goes. The add-on exists from the start, as in the
      // program.
      quelvo::platform::LinuxProcess process;
      auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
      if (::renameat2(AT_FDCWD, folder, AT_FDCWD, self.c_str(), RENAME_EXCHANGE) != 0) return 4;
      std::filesystem::remove_all(folder);
      auto st = process.restart();
      std::ofstream(argv[1]) << "restart failed: " << (st ? std::string("no error") : st.error());
      return 3;
    }
    if (const char* replacement = std::getenv("QUELVO_PROBE_REPLACEMENT")) {
      // What an update does: a new file takes the old one's name while the old one runs.
      auto self = std::filesystem::read_symlink("/proc/self/exe");
      auto staged = self.string() + ".new";
      std::filesystem::copy_file(replacement, staged);
      std::filesystem::rename(staged, self);
    }
    quelvo::platform::LinuxProcess process;
    auto st = process.restart();
    std::ofstream(argv[1]) << "restart failed: " << (st ? std::string("no error") : st.error());
    return 3;
  }
  // Looked at before the report opens a descriptor of its own.
  const bool fd_open = ::fcntl(std::atoi(std::getenv("QUELVO_PROBE_FD")), F_GETFD) != -1;
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::ofstream out(argv[1]);
  out << "pid-kept " << (std::to_string(getpid()) == std::getenv("QUELVO_PROBE_PID")) << "\n";
  out << "fd-open " << fd_open << "\n";
  out << "usr1-blocked " << sigismember(&mask, SIGUSR1) << "\n";
  out << "exe " << std::filesystem::read_symlink("/proc/self/exe").string() << "\n";
  for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  return 0;
}
