#pragma once
// System-wide shortcuts on X11: a passive key grab on the root window for each shortcut, in the
// four variants of the lock modifiers (none, CapsLock, NumLock, both), served by a thread with a
// connection of its own; presses and releases reach the handlers on the shell's main thread. A
// broken connection is opened again (after 50 ms, doubling up to 2 s) and every registered
// shortcut grabbed again.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/global_shortcut.h"
#include "platform/linux/x11_connection.h"
#include "platform/shell.h"

namespace quelvo::platform {

// How long a registration waits for the shortcut thread's answer.
inline constexpr auto kShortcutRequestLimit = std::chrono::seconds(5);

class LinuxGlobalShortcut final : public GlobalShortcut {
 public:
  // Opens the connection (`display`: the X display name, empty for $DISPLAY) and starts the
  // thread.
  static Result<std::shared_ptr<LinuxGlobalShortcut>> create(std::shared_ptr<Shell> shell,
                                                             std::string display = {});
  ~LinuxGlobalShortcut() override;

 protected:
  // Grabs the key of the text with its modifiers. Fails with a clear text when the text names no
  // key of this keyboard, when it repeats a shortcut already registered, and when another
  // program holds the same grab (the server's BadAccess, seen after a round trip).
  Status register_impl(std::string_view text, ShortcutHandler handler) override;
  Status unregister_impl(std::string_view text) override;

 private:
  struct Registration {
    std::string text;
    unsigned int keycode = 0;
    unsigned int modifiers = 0;
    ShortcutHandler handler;
    bool down = false;
  };
  // Work for the thread, which owns the connection.
  struct Request {
    std::function<Status()> work;
    std::shared_ptr<std::promise<Status>> answer;
  };
  LinuxGlobalShortcut(std::shared_ptr<Shell> shell, x11::Reconnecting link, int wake_read,
                      int wake_write);
  Status run_on_thread(std::function<Status()> work);
  void thread_main();
  // Sets a new connection up: detectable auto-repeat, the NumLock modifier, and the grabs of
  // every registered shortcut.
  void prepare(bool regrab);
  void handle_key(bool press, unsigned int keycode, unsigned int state);
  Status grab(const std::string& text, ShortcutHandler handler);
  Status ungrab(const std::string& text);
  // Grabs the key in the four lock variants; an X error code when the server refused it (the
  // variants are released again).
  std::optional<int> grab_variants(unsigned int keycode, unsigned int modifiers);

  std::shared_ptr<Shell> shell_;
  x11::Reconnecting link_;  // the thread's own after the construction
  int wake_read_, wake_write_;
  unsigned int numlock_mask_ = 0;
  std::mutex mutex_;
  std::deque<Request> requests_;
  bool stopping_ = false;
  std::vector<Registration> registrations_;  // the thread's own
  std::thread thread_;
};

}  // namespace quelvo::platform
