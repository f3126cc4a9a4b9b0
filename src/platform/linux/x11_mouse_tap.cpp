/*
 * Reports left-button presses and releases from XInput 2 to a callback, on the thread that calls
 * run. run_impl opens a pipe, publishes its write end in wake_write_ and has serve work on each
 * connection until it breaks or the tap is stopped. stop_impl, from another thread, writes a byte
 * to that pipe to end the wait. mutex_ guards wake_write_ and stop_requested_, which together
 * cover a stop that comes before the tap is running.
 */
#include "platform/linux/x11_mouse_tap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "log/log.h"
#include "platform/linux/x11_connection.h"

namespace quelvo::platform {

namespace {

constexpr std::string_view kTarget = "quelvo_app_lib::platform";
constexpr int kLeftButton = 1;

// Closes both ends on every way out of run_impl; -1 marks an end that was not opened.
struct WakePipe {
  std::array<int, 2> fds{-1, -1};
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

using x11::Served;

// One connection's life: select the raw button events, then report until the connection breaks
// or the tap is stopped. An error text when the connection cannot serve (no XInput 2).
Result<Served> serve(x11::Connection& c, int wake_fd, const x11::DeviceScale& scale,
                     const MouseTapCallback& callback, const std::function<void()>& selected) {
  Display* d = c.display();
  int opcode = 0, first_event = 0, first_error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &first_event, &first_error) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    return fail("the X server has no XInput 2");
  }
  Window root = DefaultRootWindow(d);
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  XISetMask(bits.data(), XI_RawButtonPress);
  XISetMask(bits.data(), XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XISelectEvents(d, root, &mask, 1);
  // Xlib reports a refused request through a later error, so errors are collected here before
  // selected() announces the tap.
  if (!c.sync_errors().empty()) return fail("the X server refused the raw button events");
  if (c.broken()) return Served::Broken;
  selected();
  for (;;) {
    // Drains Xlib's own queue before waiting, since events already read from the socket would not
    // wake poll.
    while (!c.broken() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      // When XGetEventData fails there is nothing to free, so skipping the event here leaks no
      // cookie data.
      if (cookie->type != GenericEvent || cookie->extension != opcode ||
          !XGetEventData(d, cookie)) {
        continue;
      }
      const auto* raw = static_cast<XIRawEvent*>(cookie->data);
      // Both facts are copied out before the cookie data is freed, because `raw` points into it.
      const bool left = raw->detail == kLeftButton;
      const bool press = cookie->evtype == XI_RawButtonPress;
      XFreeEventData(d, cookie);
      if (!left) continue;
      Window root_return = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned int buttons = 0;
      // The pointer is asked for when the event is handled, so the location is where it is now,
      // which may differ slightly from the click.
      XQueryPointer(d, root, &root_return, &child, &rx, &ry, &wx, &wy, &buttons);
      // Leaves without reporting, as the coordinates may still be zero; the check after the loop
      // then answers Broken.
      if (c.broken()) break;
      MouseEvent e;
      e.type = press ? kEventLeftMouseDown : kEventLeftMouseUp;
      e.location = x11::to_logical(scale, rx, ry);
      (void)callback(e);
    }
    if (c.broken()) return Served::Broken;
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(d), POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    // An interrupted wait leaves revents at zero and simply goes round again.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return Served::Broken;
    // Looked at before the connection, so a stop wins when both are ready.
    if (fds[1].revents) return Served::Stopped;
    if (c.closed_by_peer(fds[0].revents)) return Served::Broken;
  }
}

}  // namespace

X11MouseTap::X11MouseTap(x11::DeviceScale scale, std::string display)
    : scale_(std::move(scale)), display_(std::move(display)) {}

std::expected<void, TapFailure> X11MouseTap::run_impl(MouseTapCallback callback,
                                                      std::function<void()> installed) {
  WakePipe wake;
  // Non-blocking, so stop_impl cannot hang in write while it holds mutex_; close-on-exec keeps the
  // pipe out of started programs.
  if (::pipe2(wake.fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(TapFailure::RunLoopSource);
  }
  {
    std::lock_guard lock(mutex_);
    // A stop that came first is used up here: the run ends without an error, and `installed` is
    // not called.
    if (stop_requested_) {
      stop_requested_ = false;
      return {};
    }
    wake_write_ = wake.fds[1];
  }
  // The tap's connection is the program's own kind: a break marks it broken instead of ending
  // the process, and the tap connects again, as the key listener does.
  auto result =
      x11::serve_reconnecting(display_, "mouse tap", wake.fds[0], installed,
                              [&](x11::Connection& c, const std::function<void()>& selected) {
                                return serve(c, wake.fds[0], scale_, callback, selected);
                              });
  std::lock_guard lock(mutex_);
  // Withdrawn under the lock before `wake` closes the pipe, so stop_impl cannot write to a closed
  // descriptor.
  wake_write_ = -1;
  stop_requested_ = false;
  return result;
}

void X11MouseTap::stop_impl() {
  std::lock_guard lock(mutex_);
  // With no pipe published the request is remembered, and the next run_impl returns at once.
  if (wake_write_ < 0) {
    stop_requested_ = true;
    return;
  }
  char byte = 1;
  (void)::write(wake_write_, &byte, 1);
}

}  // namespace quelvo::platform
