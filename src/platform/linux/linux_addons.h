#pragma once
// The shell's add-ons on a Linux desktop: the clipboard and message dialogs through GTK (on the
// main thread, which runs GTK's loop), the URL opener through xdg-open, the process restart by
// executing the program's own file again, and the Accessibility (AT-SPI) and Microphone
// (PortAudio) checks. GTK itself is initialised by the shell.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/dialog.h"
#include "platform/opener.h"
#include "platform/pasteboard.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "util/channel.h"

namespace quelvo::platform {

struct Platform;

// Runs `task` on the shell's main thread: at once when called there, otherwise posted, waiting
// at most 5 s for it to have run.
template <typename T = void>
Result<T> run_on_gtk_thread(Shell& shell, std::type_identity_t<std::function<Result<T>()>> task) {
  if (shell.is_main_thread()) return task();
  auto slot = std::make_shared<util::OneSlot<Result<T>>>();
  shell.post([slot, task = std::move(task)] { slot->put(task()); });
  auto result = slot->take_for(std::chrono::seconds(5));
  if (!result) return fail("the main thread did not run the task within 5 s");
  return std::move(*result);
}

// Writes the text to the CLIPBOARD selection; the program owns it until another one takes it.
class LinuxClipboard final : public Clipboard {
 public:
  explicit LinuxClipboard(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

 protected:
  Status write_text_impl(std::string_view text) override;

 private:
  std::shared_ptr<Shell> shell_;
};

// Hands the URL to xdg-open, started by absolute path with the URL as its one argument; the
// opener is reaped on a thread of its own, so a slow handler never holds the caller.
class LinuxOpener final : public Opener {
 public:
  explicit LinuxOpener(std::filesystem::path program = "/usr/bin/xdg-open")
      : program_(std::move(program)) {}

 protected:
  Status open_url_impl(std::string_view url) override;

 private:
  std::filesystem::path program_;
};

// Executes the program's file again with the arguments of this run (/proc/self/cmdline). The
// file is the one at the path the program was started from, as it is now: an update replaces
// the file or swaps the whole installed folder, and either way the restart starts the new
// version. No descriptor of this run stays open in the new one, and the signal mask is cleared.
// The check before it looks at that file as execv will: a regular file this user may execute,
// either a program of this machine's kind or a script whose interpreter can be executed.
class LinuxProcess final : public Process {
 public:
  LinuxProcess();
  // Restarts into the file at `started_from` instead (tests).
  explicit LinuxProcess(std::string started_from) : started_from_(std::move(started_from)) {}

 protected:
  Status check_restart_impl() override;
  Status restart_impl() override;

 private:
  // The executable's path when this add-on was made, at start-up, before any update.
  std::string started_from_;
};

// Accessibility: the accessibility bus answers and its registry lists the applications whose
// elements can be read; the check runs on the main thread, whose loop serves the bus connection.
// Microphone: the default input device opens for recording. A request of a missing permission
// shows the guidance in a message dialog.
class LinuxPermissions final : public Permissions {
 public:
  LinuxPermissions(std::shared_ptr<Shell> shell, std::shared_ptr<Dialog> dialog)
      : shell_(std::move(shell)), dialog_(std::move(dialog)) {}

 protected:
  bool check_impl(Permission permission) override;
  Result<std::string> request_impl(Permission permission) override;

 private:
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<Dialog> dialog_;
};

// A GTK message dialog with one close button, not modal; it closes itself when answered.
class LinuxDialog final : public Dialog {
 public:
  explicit LinuxDialog(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

 protected:
  Status message_impl(std::string_view title, std::string_view text) override;

 private:
  std::shared_ptr<Shell> shell_;
};

// The two checks themselves, on the calling thread.
bool accessibility_readable();
// Whether this process is connected to the accessibility bus (connecting on the first call).
bool atspi_connected();
bool microphone_opens();

// Creates the add-ons of a Linux platform; its shell must exist.
void install_linux_addons(Platform& p);

}  // namespace quelvo::platform
