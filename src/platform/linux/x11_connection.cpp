#include <X11/Xlib.h>
// Xlibint.h declares the per-display error hook (XESetError) and defines min and max.
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#undef min
#undef max
#undef Status

#include <fmt/format.h>

#include <map>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/linux/x11_connection.h"

#include "log/log.h"

namespace quelvo::platform::x11 {

struct ConnectionHooks {
  static std::mutex& mutex() {
    static auto* m = new std::mutex();
    return *m;
  }
  // The program's own connections; the process-wide handlers pass every other display on.
  static std::map<Display*, Connection*>& connections() {
    static auto* c = new std::map<Display*, Connection*>();
    return *c;
  }
  static Connection* find(Display* d) {
    std::lock_guard lock(mutex());
    auto it = connections().find(d);
    return it == connections().end() ? nullptr : it->second;
  }

  static inline XIOErrorHandler previous_io_handler = nullptr;

  // Xlib calls this process-wide handler first on any broken connection; GDK's handler ends the
  // process, so it only hears of displays that are not ours.
  static int io_error(Display* d) {
    if (find(d)) return 0;
    return previous_io_handler ? previous_io_handler(d) : 0;
  }
  // Called instead of exit() for our connections: mark it broken, and the Xlib call returns.
  static void io_exit(Display* d, void*) {
    if (auto* c = find(d)) {
      std::lock_guard lock(c->mutex_);
      c->broken_ = true;
    }
  }
  // Every X error of our connection comes here before the process-wide handler; it is kept.
  static int error(Display* d, xError* e, XExtCodes*, int*) {
    auto* c = find(d);
    if (!c) return False;
    std::lock_guard lock(c->mutex_);
    c->errors_.push_back({e->errorCode, e->majorCode});
    return True;
  }
};

Result<std::unique_ptr<Connection>> Connection::open(const std::string& name) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    return fail(fmt::format("cannot open the X display {}",
                            name.empty() ? std::string(XDisplayName(nullptr)) : name));
  }
  std::unique_ptr<Connection> c(new Connection(d));
  {
    std::lock_guard lock(ConnectionHooks::mutex());
    static bool installed = false;
    if (!installed) {
      ConnectionHooks::previous_io_handler = XSetIOErrorHandler(&ConnectionHooks::io_error);
      installed = true;
    }
    ConnectionHooks::connections()[d] = c.get();
  }
  XSetIOErrorExitHandler(d, &ConnectionHooks::io_exit, nullptr);
  // An extension record of our own on this display gets every error before the global handler.
  if (XExtCodes* codes = XAddExtension(d)) XESetError(d, codes->extension, &ConnectionHooks::error);
  return c;
}

Connection::Connection(Display* display) : display_(display), client_id_(display->resource_base) {}

void Connection::abandon() {
  std::lock_guard lock(mutex_);
  broken_ = true;
  abandoned_ = true;
}

bool Connection::closed_by_peer(short revents) {
  char byte;
  if ((revents & (POLLHUP | POLLERR)) ||
      ((revents & POLLIN) &&
       ::recv(ConnectionNumber(display_), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)) {
    abandon();
    return true;
  }
  return false;
}

std::vector<unsigned long> Connection::client_ids_for_testing() {
  std::vector<unsigned long> ids;
  std::lock_guard lock(ConnectionHooks::mutex());
  for (const auto& [display, connection] : ConnectionHooks::connections()) {
    ids.push_back(connection->client_id_);
  }
  return ids;
}

Connection::~Connection() {
  // Closing a broken connection may report it broken once more; it is still ours meanwhile.
  // A connection whose peer has gone is marked dead first, so that closing it sends nothing and
  // only frees the display and closes its socket.
  if (abandoned_) display_->flags |= XlibDisplayIOError;
  XCloseDisplay(display_);
  std::lock_guard lock(ConnectionHooks::mutex());
  ConnectionHooks::connections().erase(display_);
}

bool Connection::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

std::vector<XError> Connection::sync_errors() {
  XSync(display_, False);
  std::lock_guard lock(mutex_);
  return std::exchange(errors_, {});
}

Result<Connection*> Reconnecting::open() {
  connection_.reset();
  auto c = Connection::open(display_);
  if (!c) {
    put_off();
    return fail(c.error());
  }
  connection_ = std::move(*c);
  return connection_.get();
}

void Reconnecting::lost() {
  connection_.reset();
  put_off();
}

void Reconnecting::put_off() {
  due_ = std::chrono::steady_clock::now() + retry_;
  retry_ = std::min(retry_ * 2, kLongestRetry);
}

std::chrono::milliseconds Reconnecting::wait() const {
  const auto left = due_ - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
}

std::expected<void, TapFailure> serve_reconnecting(const std::string& display,
                                                   std::string_view what, int wake_fd,
                                                   const std::function<void()>& installed,
                                                   const ServeConnection& serve) {
  constexpr std::string_view kTarget = "quelvo_app_lib::platform";
  Reconnecting link(display);
  bool ever_selected = false;
  for (;;) {
    auto c = link.open();
    if (c) {
      auto served = serve(**c, [&] {
        if (!ever_selected) installed();
        ever_selected = true;
        link.served();
      });
      if (!served && !ever_selected) {
        log::error(kTarget, "The {} cannot run: {}", what, served.error());
        return std::unexpected(TapFailure::CreateTap);
      }
      if (served && *served == Served::Stopped) return {};
      log::warn(kTarget, "The {} lost its X display connection; connecting again", what);
      link.lost();
    } else if (!ever_selected) {
      log::error(kTarget, "The {} cannot run: {}", what, c.error());
      return std::unexpected(TapFailure::CreateTap);
    }
    pollfd stop{wake_fd, POLLIN, 0};
    if (::poll(&stop, 1, static_cast<int>(link.wait().count())) > 0) return {};
  }
}

}  // namespace quelvo::platform::x11
