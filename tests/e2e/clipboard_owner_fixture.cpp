// A CLIPBOARD owner that does not hand its content over, for the desktop tests of the paste:
//   clipboard_owner_fixture silent-targets | silent-text | slow-incr
// silent-targets never answers the target list; silent-text lists UTF8_STRING but never answers
// for it; slow-incr answers UTF8_STRING with 50 MB in pieces (INCR) of 64 KiB every 200 ms. It
// prints "ready 0x<window>" once it owns the selection, and ends when its standard input closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long kTotal = 50L * 1024 * 1024;
constexpr long kPiece = 64 * 1024;
constexpr auto kPieceGap = std::chrono::milliseconds(200);

// Tells the requestor that its request is answered in `property` (None: refused).
void notify(Display* d, const XSelectionRequestEvent& r, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.property = property;
  reply.xselection.time = r.time;
  XSendEvent(d, r.requestor, False, 0, &reply);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "silent-targets";
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  std::printf("ready 0x%lx\n", w);
  std::fflush(stdout);

  // The transfer under way: the requestor and its property, and how much was sent.
  Window requestor = None;
  Atom property = None;
  long sent = 0;
  bool piece_asked = false;
  auto last_piece = std::chrono::steady_clock::now();
  const std::vector<char> piece(kPiece, 'x');

  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == SelectionRequest) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        if (r.target == targets) {
          if (mode == "silent-targets") continue;
          Atom list[] = {targets, utf8};
          XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 2);
          notify(d, r, r.property);
        } else if (r.target == utf8 && mode == "slow-incr") {
          long size = kTotal;
          XSelectInput(d, r.requestor, PropertyChangeMask);
          XChangeProperty(d, r.requestor, r.property, incr, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          notify(d, r, r.property);
          requestor = r.requestor;
          property = r.property;
          sent = 0;
          piece_asked = false;
        } else if (r.target == utf8) {
          // silent-text: no answer at all.
        } else {
          notify(d, r, None);
        }
      } else if (e.type == PropertyNotify && e.xproperty.window == requestor &&
                 e.xproperty.atom == property && e.xproperty.state == PropertyDelete) {
        piece_asked = true;
      } else if (e.type == SelectionClear) {
        XCloseDisplay(d);
        return 0;
      }
    }
    if (requestor != None && piece_asked &&
        std::chrono::steady_clock::now() - last_piece >= kPieceGap) {
      long n = std::min(kPiece, kTotal - sent);
      XChangeProperty(d, requestor, property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(n));
      sent += n;
      piece_asked = false;
      last_piece = std::chrono::steady_clock::now();
      if (n == 0) requestor = None;  // the empty piece ends the transfer
    }
    XFlush(d);
    if (poll(fds, 2, 20) < 0) return 1;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) {
        // Closed, so that the leak checker of a sanitizer build finds nothing left open.
        XCloseDisplay(d);
        return 0;
      }
    }
  }
}
