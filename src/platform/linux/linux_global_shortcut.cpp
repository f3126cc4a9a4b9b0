
/*
 * Turns shortcut texts into X key grabs and key events into handler calls. A registration or
 * removal becomes a queued request; a byte in the wake pipe rouses the thread from its poll, the
 * thread runs the work, and a promise carries the Status back. After the requests, the same thread
 * drains the X events and posts presses and releases to the shell. The mutex covers the request
 * queue and the stop flag; the registrations, the NumLock mask and the connection go without a
 * lock because that thread alone uses them once it runs.
 */
#include <X11/XKBlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#undef Status
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "log/log.h"
#include "platform/linux/linux_global_shortcut.h"
#include "platform/linux/x11_keys.h"
#include "util/thread.h"

namespace quelvo::platform {
namespace {

constexpr std::string_view kTarget = "quelvo_app_lib::platform";
// The modifiers a shortcut is made of; the lock modifiers and the pointer buttons play no part.
constexpr unsigned int kModifierBits =
    ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

// Searches the server's modifier map, eight rows of max_keypermod keycodes, for the row that holds
// the Num Lock key. A match in row 4 gives 1 << 4 = 16, which is Mod2Mask. With no such key the
// answer is 0, and the NumLock grab variants then equal the plain ones.
unsigned int numlock_mask(Display* d) {
  unsigned int mask = 0;
  const KeyCode numlock = XKeysymToKeycode(d, XK_Num_Lock);
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int m = 0; m < 8 && numlock; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == numlock) mask = 1u << m;
      }
    }
    XFreeModifiermap(map);
  }
  return mask;
}

// The keycode at the keyboard position of this XKB key name; 0 when there is none.
unsigned int keycode_of_xkb_name(Display* d, const std::string& name) {
  unsigned int found = 0;
  XkbDescPtr xkb = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (!xkb) return 0;
  if (XkbGetNames(d, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc) {
      // An XKB key name fills up to four bytes and has no terminator when it uses them all, so the
      // comparison is bounded.
      if (std::strncmp(xkb->names->keys[kc].name, name.c_str(), XkbKeyNameLength) == 0) found = kc;
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

}  // namespace

Result<std::shared_ptr<LinuxGlobalShortcut>> LinuxGlobalShortcut::create(
    std::shared_ptr<Shell> shell, std::string display) {
  x11::Reconnecting link(std::move(display));
  // The constructor uses the connection without a null check, so it must be open before the object
  // is made.
  TRY(link.open());
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail("cannot create the wake pipe of the global shortcuts");
  }
  return std::shared_ptr<LinuxGlobalShortcut>(
      new LinuxGlobalShortcut(std::move(shell), std::move(link), wake[0], wake[1]));
}

LinuxGlobalShortcut::LinuxGlobalShortcut(std::shared_ptr<Shell> shell, x11::Reconnecting link,
                                         int wake_read, int wake_write)
    : shell_(std::move(shell)),
      link_(std::move(link)),
      wake_read_(wake_read),
      wake_write_(wake_write) {
  // Runs before the thread starts, so the connection is never used from two threads at once.
  prepare(false);
  thread_ = std::thread([this] {
    util::set_thread_name("global-shortcuts");
    thread_main();
  });
}

void LinuxGlobalShortcut::prepare(bool regrab) {
  Display* d = link_.get()->display();
  // A held shortcut then repeats as presses without releases in between: one press for us.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  numlock_mask_ = numlock_mask(d);
  if (!regrab) return;
  for (auto& r : registrations_) {
    // A release during the outage was not seen; with the flag left set, handle_key would ignore
    // the next press.
    r.down = false;
    // A refused grab leaves the registration in the list, so the next reconnection tries it again.
    if (auto error = grab_variants(r.keycode, r.modifiers)) {
      log::warn(kTarget, "The shortcut \"{}\" could not be grabbed again (X error {})", r.text,
                *error);
    }
  }
}

LinuxGlobalShortcut::~LinuxGlobalShortcut() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  (void)!::write(wake_write_, "x", 1);
  // The thread polls and reads the pipe, so the descriptors may close only after it has ended.
  thread_.join();
  ::close(wake_read_);
  ::close(wake_write_);
}

Status LinuxGlobalShortcut::run_on_thread(std::function<Status()> work) {
  auto answer = std::make_shared<std::promise<Status>>();
  auto future = answer->get_future();
  {
    // One lock spans the check and the push: a request is either refused here or queued before the
    // stop, and a queued one is answered by the loop or by the sweep at the thread's end.
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("the global shortcuts have stopped");
    requests_.push_back({std::move(work), answer});
  }
  (void)!::write(wake_write_, "x", 1);
  if (future.wait_for(kShortcutRequestLimit) != std::future_status::ready) {
    return fail(fmt::format("the X server did not answer the shortcut request within {} s",
                            kShortcutRequestLimit.count()));
  }
  return future.get();
}

Status LinuxGlobalShortcut::register_impl(std::string_view text, ShortcutHandler handler) {
  return run_on_thread([this, text = std::string(text), handler = std::move(handler)] {
    return grab(text, handler);
  });
}

Status LinuxGlobalShortcut::unregister_impl(std::string_view text) {
  return run_on_thread([this, text = std::string(text)] { return ungrab(text); });
}

Status LinuxGlobalShortcut::grab(const std::string& text, ShortcutHandler handler) {
  x11::Connection* c = link_.get();
  if (!c || c->broken()) return fail("the X display connection of the shortcuts is broken");
  TRY_ASSIGN(auto keys, x11::parse_shortcut(text));
  Display* d = c->display();
  unsigned int keycode = 0;
  std::string key = keys.xkb_name;
  if (!keys.xkb_name.empty()) {
    keycode = keycode_of_xkb_name(d, keys.xkb_name);
  } else {
    key = keys.keysym_name;
    KeySym sym = XStringToKeysym(keys.keysym_name.c_str());
    if (sym == NoSymbol) {
      return fail(fmt::format("Couldn't parse shortcut \"{}\": unknown key {}", text, key));
    }
    keycode = XKeysymToKeycode(d, sym);
  }
  // Zero must not reach XGrabKey, where it means AnyKey and would grab the whole keyboard.
  if (keycode == 0) {
    return fail(
        fmt::format("Couldn't register shortcut \"{}\": this keyboard has no key {}", text, key));
  }
  // The server raises no error when one client grabs the same combination twice, so duplicates
  // have to be found here, including two different texts that lead to the same keycode and
  // modifiers.
  for (const auto& r : registrations_) {
    if (r.text == text) return fail(fmt::format("Shortcut \"{}\" is already registered", text));
    if (r.keycode == keycode && r.modifiers == keys.modifiers) {
      return fail(
          fmt::format("Couldn't register shortcut \"{}\": it is the same key combination as \"{}\"",
                      text, r.text));
    }
  }
  if (auto error = grab_variants(keycode, keys.modifiers)) {
    if (*error == BadAccess) {
      return fail(fmt::format(
          "Couldn't register shortcut \"{}\": another program already uses this key combination",
          text));
    }
    return fail(
        fmt::format("Couldn't register shortcut \"{}\": the X server refused the key "
                    "grab (error {})",
                    text, *error));
  }
  // Added only after the server granted the grab, so a failed registration leaves nothing to undo.
  registrations_.push_back({text, keycode, keys.modifiers, std::move(handler), false});
  return {};
}

std::optional<int> LinuxGlobalShortcut::grab_variants(unsigned int keycode,
                                                      unsigned int modifiers) {
  x11::Connection* c = link_.get();
  Display* d = c->display();
  const Window root = DefaultRootWindow(d);
  // X compares the modifiers of a grab exactly, so each lock state needs its own. For Ctrl+Shift
  // (4 + 1 = 5) with NumLock on Mod2 (16), the four grabs use 5, 7, 21 and 23.
  const unsigned int locks[] = {0, LockMask, numlock_mask_, LockMask | numlock_mask_};
  for (unsigned int lock : locks) {
    XGrabKey(d, static_cast<int>(keycode), modifiers | lock, root, False, GrabModeAsync,
             GrabModeAsync);
  }
  // A grab that another client holds answers BadAccess, which only shows after a round trip.
  auto errors = c->sync_errors();
  if (errors.empty()) return std::nullopt;
  // Some of the four may have succeeded, so all are released and no half-grabbed shortcut remains.
  for (unsigned int lock : locks) XUngrabKey(d, static_cast<int>(keycode), modifiers | lock, root);
  (void)c->sync_errors();
  return errors.front().error_code;
}

Status LinuxGlobalShortcut::ungrab(const std::string& text) {
  auto it =
      std::ranges::find_if(registrations_, [&](const Registration& r) { return r.text == text; });
  if (it == registrations_.end()) {
    return fail(fmt::format("Shortcut \"{}\" is not registered", text));
  }
  // Without a connection there is no grab to release; the next one is made without it.
  if (x11::Connection* c = link_.get(); c && !c->broken()) {
    Display* d = c->display();
    for (unsigned int lock :
         {0u, static_cast<unsigned int>(LockMask), numlock_mask_, LockMask | numlock_mask_}) {
      XUngrabKey(d, static_cast<int>(it->keycode), it->modifiers | lock, DefaultRootWindow(d));
    }
    (void)c->sync_errors();
  }
  registrations_.erase(it);
  return {};
}

void LinuxGlobalShortcut::handle_key(bool press, unsigned int keycode, unsigned int state) {
  // Undoes the lock variants: state 23 (Shift 1, Lock 2, Control 4, NumLock 16) loses Lock through
  // kModifierBits and 16 through the NumLock mask, leaving 5.
  const unsigned int modifiers = state & kModifierBits & ~numlock_mask_;
  for (auto& r : registrations_) {
    if (r.keycode != keycode) continue;
    // Modifiers count for the press only. The user may lift Ctrl before the key, so a release is
    // matched by keycode and the down flag alone.
    if (press && !r.down && r.modifiers == modifiers) {
      r.down = true;
    } else if (!press && r.down) {
      r.down = false;
    } else {
      continue;
    }
    // The posted call holds copies, so it stays valid if the shortcut is unregistered before it
    // runs.
    shell_->post([handler = r.handler, text = r.text, press] {
      handler(text, press ? ShortcutState::Pressed : ShortcutState::Released);
    });
  }
}

void LinuxGlobalShortcut::thread_main() {
  for (;;) {
    std::deque<Request> work;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      work.swap(requests_);
    }
    // Runs without the mutex, so callers can queue further requests while the work waits on the X
    // server.
    for (auto& r : work) r.answer->set_value(r.work());
    x11::Connection* c = link_.get();
    if (c && c->broken()) {
      log::warn(kTarget, "The global shortcuts lost their X display connection; connecting again");
      link_.lost();
      c = nullptr;
    } else if (!c && link_.wait().count() == 0) {
      if (auto opened = link_.open()) {
        c = *opened;
        prepare(true);
        link_.served();
        log::info(kTarget, "The global shortcuts are connected again");
      }
    }
    Display* d = c ? c->display() : nullptr;
    // Xlib may have read events into its own queue during a request's round trip. The poll below
    // sees only the socket, so that queue must be empty before waiting.
    while (c && !c->broken() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      // The queue is checked first because XPeekEvent blocks when there is no event.
      if (ev.type == KeyRelease && XEventsQueued(d, QueuedAfterReading) > 0) {
        // Without detectable auto-repeat a repeat is a release and a press of the same time.
        XEvent next;
        XPeekEvent(d, &next);
        if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode &&
            next.xkey.time == ev.xkey.time) {
          continue;
        }
      }
      handle_key(ev.type == KeyPress, ev.xkey.keycode, ev.xkey.state);
    }
    // Returns to the top, where the loss is handled, instead of polling a dead connection.
    if (c && c->broken()) continue;
    // Without a connection, the wait ends when the next attempt is due.
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {c ? ConnectionNumber(d) : -1, POLLIN, 0}};
    (void)::poll(fds, c ? 2 : 1, c ? -1 : static_cast<int>(link_.wait().count()));
    if (c) (void)c->closed_by_peer(fds[1].revents);
    char drain[64];
    // The pipe is non-blocking, so the read ends once it is empty. Requests are queued before
    // their byte is written, so draining here loses none: the next pass takes them.
    while (::read(wake_read_, drain, sizeof drain) > 0) {
    }
  }
  // Requests that came after the stop get their answer too.
  std::lock_guard lock(mutex_);
  for (auto& r : requests_) r.answer->set_value(fail("the global shortcuts have stopped"));
  requests_.clear();
}

}  // namespace quelvo::platform
