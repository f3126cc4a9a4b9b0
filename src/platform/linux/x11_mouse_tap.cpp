#include "platform/linux/x11_mouse_tap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

namespace quelvo::platform {

namespace {

constexpr int kLeftButton = 1;

struct Connection {
  Display* display = nullptr;
  std::array<int, 2> wake{-1, -1};
  ~Connection() {
    if (display) XCloseDisplay(display);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

std::expected<void, TapFailure> X11MouseTap::run_impl(MouseTapCallback callback,
                                                      std::function<void()> installed) {
  Connection c;
  c.display = XOpenDisplay(nullptr);
  if (!c.display) return std::unexpected(TapFailure::CreateTap);
  int opcode = 0, first_event = 0, first_error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(c.display, "XInputExtension", &opcode, &first_event, &first_error) ||
      XIQueryVersion(c.display, &major, &minor) != Success) {
    return std::unexpected(TapFailure::CreateTap);
  }
  if (::pipe2(c.wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(TapFailure::RunLoopSource);
  }
  Window root = DefaultRootWindow(c.display);
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  XISetMask(bits.data(), XI_RawButtonPress);
  XISetMask(bits.data(), XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XISelectEvents(c.display, root, &mask, 1);
  XSync(c.display, False);
  {
    std::lock_guard lock(mutex_);
    if (stop_requested_) {
      stop_requested_ = false;
      return {};
    }
    wake_write_ = c.wake[1];
  }
  installed();
  std::array<pollfd, 2> fds{pollfd{ConnectionNumber(c.display), POLLIN, 0},
                            pollfd{c.wake[0], POLLIN, 0}};
  bool running = true;
  while (running) {
    while (running && XPending(c.display) > 0) {
      XEvent event;
      XNextEvent(c.display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode ||
          !XGetEventData(c.display, cookie)) {
        continue;
      }
      const auto* raw = static_cast<XIRawEvent*>(cookie->data);
      if (raw->detail == kLeftButton) {
        MouseEvent e;
        e.type = cookie->evtype == XI_RawButtonPress ? kEventLeftMouseDown : kEventLeftMouseUp;
        Window root_return = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int buttons = 0;
        XQueryPointer(c.display, root, &root_return, &child, &rx, &ry, &wx, &wy, &buttons);
        e.location = x11::to_logical(scale_, rx, ry);
        (void)callback(e);
      }
      XFreeEventData(c.display, cookie);
    }
    if (!running) break;
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;               // stop
    if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the display connection is gone
  }
  std::lock_guard lock(mutex_);
  wake_write_ = -1;
  stop_requested_ = false;
  return {};
}

void X11MouseTap::stop_impl() {
  std::lock_guard lock(mutex_);
  if (wake_write_ < 0) {
    stop_requested_ = true;
    return;
  }
  char byte = 1;
  (void)::write(wake_write_, &byte, 1);
}

}  // namespace quelvo::platform
