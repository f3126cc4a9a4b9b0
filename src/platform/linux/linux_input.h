#pragma once
// The X11 keyboard: the modifier listener on XInput 2 raw key events, the pointer, and the paste
// chord through XTest.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_keys.h"

namespace quelvo::platform {

// The longest the paste chord waits for held keys to come up (a held modifier or a key grab
// still active would swallow it).
inline constexpr auto kPasteKeysUpLimit = std::chrono::milliseconds(1000);

class LinuxInput final : public Input {
 public:
  // `display`: the X display name, empty for $DISPLAY. The fn key is the keysym that
  // $QUELVO_FN_KEY names, else the default (x11::kDefaultFnKey). The pointer is given in logical
  // pixels (`scale`: device pixels per logical one).
  explicit LinuxInput(std::string display = {}, x11::DeviceScale scale = {});
  ~LinuxInput() override;

  // The keysym name of the key that plays fn.
  const std::string& fn_key_name() const { return fn_key_name_; }
  // Ends the loops of every running modifier tap; they return as if their run loop had exited.
  void stop_modifier_taps();

 protected:
  FnKeyNames fn_key_names_impl() const override { return x11::fn_key_names_for(fn_key_name_); }
  // Runs on the calling thread with a connection of its own: selects raw key presses and releases
  // of every master keyboard on the root window, seeds the tracked keys from the keyboard's
  // state, and reports each change of a modifier role. Raw events cannot be swallowed: every key
  // reaches the focused application whatever the verdict. Keys that this program sent through
  // XTest are left out. A broken connection is opened again (after 50 ms, doubling up to 2 s),
  // and the tracked keys are brought to what the keyboard then shows.
  std::expected<void, TapFailure> run_modifier_tap_impl(TapCallback callback,
                                                        std::function<void()> installed) override;
  void enable_modifier_tap_impl() override {}
  std::optional<Position> pointer_location_impl() override;
  // Waits (at most kPasteKeysUpLimit) until no key is held, then sends Ctrl+V through XTest, or
  // Ctrl+Shift+V when the focused window is a terminal's that pastes with it; nothing, and an
  // error, for a terminal with no key that pastes the CLIPBOARD.
  std::optional<Status> post_paste_chord_impl() override;

 private:
  struct Tap;
  // Whether an XTest key event with this keycode and direction is one this program sent; the
  // record of it is consumed.
  bool take_own_key(std::uint8_t keycode, bool press);
  void note_own_keys(const std::vector<std::pair<std::uint8_t, bool>>& keys);
  Result<x11::Connection*> own_connection();

  std::string display_;
  x11::DeviceScale scale_;
  std::string fn_key_name_;
  unsigned long fn_keysym_ = 0;

  std::mutex taps_mutex_;
  std::vector<int> tap_wake_fds_;
  bool stopping_ = false;

  struct OwnKey {
    std::uint8_t keycode;
    bool press;
    std::chrono::steady_clock::time_point deadline;
  };
  std::mutex own_mutex_;
  std::deque<OwnKey> own_keys_;

  // The connection for the pointer and the paste chord.
  std::mutex connection_mutex_;
  std::unique_ptr<x11::Connection> connection_;
};

// How a window of this WM_CLASS (name or class) pastes the CLIPBOARD: not a terminal's (Ctrl+V),
// a terminal's whose Ctrl+Shift+V does, or a terminal's with no key for it (xterm).
enum class TerminalPaste { NotATerminal, CtrlShiftV, NoClipboardKey };
TerminalPaste terminal_paste_key(std::string_view res_name, std::string_view res_class);

}  // namespace quelvo::platform
