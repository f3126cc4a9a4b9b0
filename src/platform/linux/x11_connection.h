#pragma once
// A display connection of the program's own, used by one thread at a time. Its X errors are kept
// with the connection instead of going to the process-wide handler (which GDK owns), and a broken
// connection marks itself broken instead of ending the process.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/expected.h"

typedef struct _XDisplay Display;

namespace quelvo::platform::x11 {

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
  // connection again (its broken-connection path ends the calling thread), so the connection is
  // left behind without closing the display, and only its socket is closed.
  void abandon();

 private:
  explicit Connection(Display* display) : display_(display) {}
  friend struct ConnectionHooks;
  Display* display_;
  mutable std::mutex mutex_;
  std::vector<XError> errors_;
  bool broken_ = false;
  bool abandoned_ = false;
};

}  // namespace quelvo::platform::x11
