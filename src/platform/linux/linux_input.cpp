
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <thread>

#include "log/log.h"
#include "platform/linux/linux_input.h"
#include "platform/linux/x11_keys.h"
#include "util/text.h"

namespace quelvo::platform {
namespace {

constexpr std::string_view kTarget = "quelvo_app_lib::platform";
// How long a key this program sent is waited for on the listener's side.
constexpr auto kOwnKeyLifetime = std::chrono::milliseconds(2000);

using KeysDown = std::array<std::optional<x11::ModifierKey>, 256>;

// The keys down now, by their roles, and whether caps lock is on.
std::pair<KeysDown, bool> keyboard_state(Display* d, unsigned long fn_keysym) {
  KeysDown down{};
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (int kc = 8; kc < 256; ++kc) {
    if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
    down[kc] = x11::modifier_key_for_keysym(XkbKeycodeToKeysym(d, kc, 0, 0), fn_keysym);
  }
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  return {down, (state.locked_mods & LockMask) != 0};
}

// The first key held now (none: every key is up).
std::optional<int> held_key(Display* d) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (int kc = 8; kc < 256; ++kc) {
    if (keys[kc / 8] & (1 << (kc % 8))) return kc;
  }
  return std::nullopt;
}

std::string key_name(Display* d, int keycode) {
  const char* name = XKeysymToString(XkbKeycodeToKeysym(d, keycode, 0, 0));
  return name ? std::string(name) : fmt::format("key code {}", keycode);
}

// The WM_CLASS of the focused window, from the focus up to the first window that has one (the
// focus is often a child of the application's top-level window).
std::optional<std::pair<std::string, std::string>> focused_window_class(Display* d) {
  Window w = None;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  if (w == PointerRoot || w == None) {
    // Without a window manager the keys go to the window under the pointer.
    Window root_ret, child = None;
    int rx, ry, wx, wy;
    unsigned int mask;
    XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    w = child;
  }
  for (int depth = 0; w != None && depth < 32; ++depth) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "",
                                              hint.res_class ? hint.res_class : ""};
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return out;
    }
    Window root_ret, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_ret, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root_ret) break;
    w = parent;
  }
  return std::nullopt;
}

}  // namespace

TerminalPaste terminal_paste_key(std::string_view res_name, std::string_view res_class) {
  // Terminals whose Ctrl+Shift+V pastes the CLIPBOARD.
  static constexpr std::string_view kCtrlShiftV[] = {
      "gnome-terminal",
      "gnome-terminal-server",
      "org.gnome.console",
      "kgx",
      "org.gnome.ptyxis",
      "konsole",
      "xfce4-terminal",
      "terminator",
      "tilix",
      "alacritty",
      "kitty",
      "st",
      "st-256color",
      "lxterminal",
      "mate-terminal",
      "qterminal",
      "terminology",
      "wezterm",
      "org.wezfurlong.wezterm",
      "foot",
      "sakura",
      "guake",
      "tilda",
      "yakuake",
      "ghostty",
      "com.mitchellh.ghostty",
      "io.elementary.terminal",
      "deepin-terminal",
  };
  // Terminals with no such key: xterm types Ctrl+V and Ctrl+Shift+V as a literal ^V, rxvt's
  // Ctrl+Shift starts a keycap entry; their Shift+Insert pastes PRIMARY, not the CLIPBOARD.
  static constexpr std::string_view kNoClipboardKey[] = {"xterm", "uxterm", "rxvt",
                                                         "urxvt", "aterm",  "eterm"};
  for (std::string_view s : {res_name, res_class}) {
    std::string lower = util::lower_ascii(std::string(s));
    if (std::ranges::find(kNoClipboardKey, lower) != std::end(kNoClipboardKey)) {
      return TerminalPaste::NoClipboardKey;
    }
  }
  for (std::string_view s : {res_name, res_class}) {
    std::string lower = util::lower_ascii(std::string(s));
    if (std::ranges::find(kCtrlShiftV, lower) != std::end(kCtrlShiftV)) {
      return TerminalPaste::CtrlShiftV;
    }
  }
  return TerminalPaste::NotATerminal;
}

LinuxInput::LinuxInput(std::string display, x11::DeviceScale scale)
    : display_(std::move(display)), scale_(std::move(scale)) {
  const char* wanted = std::getenv(std::string(x11::kFnKeyVariable).c_str());
  fn_key_name_ = std::string(x11::kDefaultFnKey);
  if (wanted && *wanted) {
    if (XStringToKeysym(wanted) != NoSymbol) {
      fn_key_name_ = wanted;
    } else {
      log::error(kTarget, "{}={}: no such key; the fn key is {}", x11::kFnKeyVariable, wanted,
                 fn_key_name_);
    }
  }
  fn_keysym_ = XStringToKeysym(fn_key_name_.c_str());
}

LinuxInput::~LinuxInput() {
  stop_modifier_taps();
}

void LinuxInput::stop_modifier_taps() {
  std::lock_guard lock(taps_mutex_);
  stopping_ = true;
  for (int fd : tap_wake_fds_) (void)!::write(fd, "x", 1);
}

void LinuxInput::note_own_keys(const std::vector<std::pair<std::uint8_t, bool>>& keys) {
  std::lock_guard lock(own_mutex_);
  auto deadline = std::chrono::steady_clock::now() + kOwnKeyLifetime;
  for (auto [kc, press] : keys) own_keys_.push_back({kc, press, deadline});
}

bool LinuxInput::take_own_key(std::uint8_t keycode, bool press) {
  std::lock_guard lock(own_mutex_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(own_keys_, [now](const OwnKey& k) { return k.deadline < now; });
  auto it = std::ranges::find_if(
      own_keys_, [&](const OwnKey& k) { return k.keycode == keycode && k.press == press; });
  if (it == own_keys_.end()) return false;
  own_keys_.erase(it);
  return true;
}

// One connection's life: select the raw events, seed, report until the connection breaks or the
// taps are stopped.
struct LinuxInput::Tap {
  LinuxInput& input;
  x11::ModifierTracker tracker;
  TapCallback callback;
  int wake_fd;

  void report(const std::optional<TapEvent>& e) {
    // The verdict cannot be honoured: a raw event is a copy, and the key goes on regardless.
    if (e) (void)callback(*e);
  }

  // Answers an error text when the connection cannot serve (no XInput 2.2), else runs until it
  // breaks or the taps are stopped.
  Result<x11::Served> run(x11::Connection& c, const std::function<void()>& selected) {
    Display* d = c.display();
    int xi_opcode = 0, event_base = 0, error_base = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode, &event_base, &error_base)) {
      return fail("the X server has no XInput extension");
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
      return fail(fmt::format("the X server has XInput {}.{}, not 2.2", major, minor));
    }
    int xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, nullptr, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
      return fail("the X server has no XKEYBOARD extension");
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    if (!c.sync_errors().empty()) return fail("the X server refused the raw key events");

    // Keys held now (at start, or changed while the connection was down) are reported as if
    // they had just changed, so that the listener's state matches the keyboard. Changes from
    // here on are queued as raw events already; the tracker ignores those it has seen.
    auto [down, caps] = keyboard_state(d, input.fn_keysym_);
    for (const auto& e : tracker.sync(down, caps)) report(e);
    selected();

    std::map<int, bool> xtest_device;
    auto is_xtest = [&](int id) {
      auto it = xtest_device.find(id);
      if (it != xtest_device.end()) return it->second;
      int n = 0;
      bool xtest = false;
      if (XIDeviceInfo* info = XIQueryDevice(d, id, &n)) {
        xtest = n > 0 && info[0].name &&
                std::string_view(info[0].name).find("XTEST") != std::string_view::npos;
        XIFreeDeviceInfo(info);
      }
      xtest_device[id] = xtest;
      return xtest;
    };

    for (;;) {
      while (!c.broken() && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode &&
            XGetEventData(d, &ev.xcookie)) {
          const int type = ev.xcookie.evtype;
          int keycode = 0, source = 0;
          if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
            auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
            keycode = raw->detail;
            source = raw->sourceid;
          }
          XFreeEventData(d, &ev.xcookie);
          if (keycode < 8 || keycode > 255) continue;
          const bool press = type == XI_RawKeyPress;
          const auto kc = static_cast<std::uint8_t>(keycode);
          if (is_xtest(source) && input.take_own_key(kc, press)) continue;
          if (press) {
            auto key =
                x11::modifier_key_for_keysym(XkbKeycodeToKeysym(d, kc, 0, 0), input.fn_keysym_);
            if (key) report(tracker.press(kc, *key));
          } else {
            report(tracker.release(kc));
          }
        } else if (ev.type == xkb_event) {
          auto* xkb = reinterpret_cast<XkbEvent*>(&ev);
          if (xkb->any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb->map);
        } else if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
        }
      }
      if (c.broken()) return x11::Served::Broken;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return x11::Served::Broken;
      if (fds[1].revents) return x11::Served::Stopped;
      if (c.closed_by_peer(fds[0].revents)) return x11::Served::Broken;
    }
  }
};

std::expected<void, TapFailure> LinuxInput::run_modifier_tap_impl(TapCallback callback,
                                                                  std::function<void()> installed) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(TapFailure::CreateTap);
  {
    std::lock_guard lock(taps_mutex_);
    if (stopping_) {
      ::close(wake[0]);
      ::close(wake[1]);
      return {};
    }
    tap_wake_fds_.push_back(wake[1]);
  }
  Tap tap{*this, {}, std::move(callback), wake[0]};
  auto result = x11::serve_reconnecting(
      display_, "key listener", wake[0], installed,
      [&](x11::Connection& c, const std::function<void()>& selected) {
        log::info(kTarget, "Key listener connected; the fn key is {}", fn_key_name_);
        return tap.run(c, selected);
      });
  {
    std::lock_guard lock(taps_mutex_);
    std::erase(tap_wake_fds_, wake[1]);
  }
  ::close(wake[0]);
  ::close(wake[1]);
  return result;
}

Result<x11::Connection*> LinuxInput::own_connection() {
  if (connection_ && connection_->broken()) connection_.reset();
  if (!connection_) {
    TRY_ASSIGN(auto c, x11::Connection::open(display_));
    connection_ = std::move(c);
  }
  return connection_.get();
}

std::optional<Position> LinuxInput::pointer_location_impl() {
  std::lock_guard lock(connection_mutex_);
  auto c = own_connection();
  if (!c) return std::nullopt;
  Display* d = (*c)->display();
  Window root_ret, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned int mask;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
    return std::nullopt;
  }
  return x11::to_logical(scale_, rx, ry);
}

std::optional<Status> LinuxInput::post_paste_chord_impl() {
  std::lock_guard lock(connection_mutex_);
  TRY_ASSIGN(auto c, own_connection());
  Display* d = c->display();
  int ev, err, major, minor;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    return fail("the X server has no XTEST extension for the paste keystroke");
  }
  // A held modifier turns the chord into another one, and the key grab of a shortcut still held
  // sends it to the grabbing client: wait until every key is up.
  const auto deadline = std::chrono::steady_clock::now() + kPasteKeysUpLimit;
  while (auto held = held_key(d)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("the paste keystroke was not sent: {} was still held after {} ms",
                              key_name(d, *held), kPasteKeysUpLimit.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto window_class = focused_window_class(d);
  const TerminalPaste kind = window_class
                                 ? terminal_paste_key(window_class->first, window_class->second)
                                 : TerminalPaste::NotATerminal;
  if (kind == TerminalPaste::NoClipboardKey) {
    // Any chord would type a control character into the terminal: nothing is sent, and the
    // caller shows the text instead.
    log::info(kTarget,
              "No paste keystroke for the terminal window {}: it has no key that pastes "
              "the clipboard",
              window_class->second);
    return fail(fmt::format("the terminal window {} has no key that pastes the clipboard",
                            window_class->second));
  }
  const bool terminal = kind == TerminalPaste::CtrlShiftV;
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode v = XKeysymToKeycode(d, XK_v);
  if (!control || !v || (terminal && !shift)) {
    return fail("the keyboard map has no Control, Shift or V key for the paste keystroke");
  }
  std::vector<std::pair<std::uint8_t, bool>> keys{{control, true}};
  if (terminal) keys.push_back({shift, true});
  keys.insert(keys.end(), {{v, true}, {v, false}});
  if (terminal) keys.push_back({shift, false});
  keys.push_back({control, false});
  // Noted before they are sent, so that the listener always knows them as this program's.
  note_own_keys(keys);
  for (auto [kc, press] : keys) XTestFakeKeyEvent(d, kc, press ? True : False, CurrentTime);
  if (!c->sync_errors().empty() || c->broken()) {
    return fail("the X server refused the paste keystroke");
  }
  if (terminal) {
    log::info(kTarget, "Pasted with Ctrl+Shift+V into the terminal window {}",
              window_class->second);
  }
  return Status{};
}

}  // namespace quelvo::platform
