#pragma once
// A display connection of the program's own, used by one thread at a time. Its X errors are kept
// with the connection instead of going to the process-wide handler (which GDK owns), and a broken
// connection marks itself broken instead of ending the process.
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/shell.h"
#include "util/expected.h"

typedef struct _XDisplay Display;

namespace quelvo::platform::x11 {

// Device pixels per logical pixel: GDK's window scale (GDK_SCALE, or the desktop's setting), by
// which GDK turns the logical positions of windows into X's. X answers pointer and screen
// coordinates in device pixels; the platform layer speaks logical ones, like the windows. An
// empty function stands for 1.
using DeviceScale = std::function<double()>;
inline Position to_logical(const DeviceScale& scale, double x, double y) {
  double s = scale ? scale() : 1.0;
  if (!(std::isfinite(s) && s > 0)) s = 1.0;
  return {x / s, y / s};
}

struct XError {
  int error_code;
  int request_code;
};

class Connection {
 public:
  // `name`: the display name; empty for $DISPLAY.
  static Result<std::unique_ptr<Connection>> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  // The server went away or the socket broke: nothing more comes on this connection.
  bool broken() const;
  // Sends everything queued and waits until the server has handled it; answers the errors that
  // the requests since the last call caused.
  std::vector<XError> sync_errors();
  // The socket was found closed by the other side before Xlib saw it: Xlib must not touch the
  // connection again (its broken-connection path ends the calling thread), so the display is
  // marked broken before it is closed, and closing it only frees it and closes its socket.
  void abandon();
  // After poll() answered `revents` for the connection's socket: whether the other side closed
  // it, seen before Xlib reads it; the connection is then abandoned.
  bool closed_by_peer(short revents);

  // The resource-id bases of the program's open connections: an X client that kills one of these
  // (XKillClient) breaks exactly that connection. For tests of the reconnects.
  static std::vector<unsigned long> client_ids_for_testing();

 private:
  explicit Connection(Display* display);
  friend struct ConnectionHooks;
  Display* display_;
  // The display's resource-id base, kept so that the listing never reads a display that another
  // thread is closing.
  unsigned long client_id_;
  mutable std::mutex mutex_;
  std::vector<XError> errors_;
  bool broken_ = false;
  bool abandoned_ = false;
};

// The wait before a connection is opened again after it broke or could not be opened: 50 ms,
// doubling up to 2 s, and 50 ms again once a connection has served.
inline constexpr std::chrono::milliseconds kFirstRetry{50};
inline constexpr std::chrono::milliseconds kLongestRetry{2000};

// One thread's connection to a display, opened again whenever it breaks, with the waits above
// between the attempts. Used by one thread.
class Reconnecting {
 public:
  explicit Reconnecting(std::string display) : display_(std::move(display)) {}

  // The open connection (it may have broken since); none before the first open and after a loss.
  Connection* get() const { return connection_.get(); }
  // Opens a connection now, closing the previous one; a failure puts the next attempt off.
  Result<Connection*> open();
  // The connection broke or cannot serve: it is closed, and the next attempt is put off.
  void lost();
  // The connection serves: the next break waits the shortest time again.
  void served() { retry_ = kFirstRetry; }
  // How long until the next attempt is due; zero when it is due now.
  std::chrono::milliseconds wait() const;

 private:
  void put_off();

  std::string display_;
  std::unique_ptr<Connection> connection_;
  std::chrono::milliseconds retry_ = kFirstRetry;
  std::chrono::steady_clock::time_point due_{};
};

// How one connection's service ended: it broke, or the tap was stopped.
enum class Served { Broken, Stopped };
// Runs on one new connection: selects its events (then calls `selected`) and serves until the
// connection breaks or the tap is stopped; an error text when the connection cannot serve.
using ServeConnection =
    std::function<Result<Served>(Connection& c, const std::function<void()>& selected)>;

// A tap's life on connections of the program's own kind to `display`: each broken connection is
// logged and opened again after the waits above, until the tap is stopped or `wake_fd` becomes
// readable between two attempts. `installed` is called the first time events are selected.
// Before that, a connection that cannot be opened or cannot serve ends the tap ("The <what>
// cannot run: ...", CreateTap); later ones are retried.
std::expected<void, TapFailure> serve_reconnecting(const std::string& display,
                                                   std::string_view what, int wake_fd,
                                                   const std::function<void()>& installed,
                                                   const ServeConnection& serve);

}  // namespace quelvo::platform::x11
