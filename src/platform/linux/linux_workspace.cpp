// The workspace on X11: EWMH properties, XRandR monitors and the pointer, over a display
// connection of the workspace's own, so that any thread may ask.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#undef Status

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/linux/linux_desktop.h"
#include "util/text.h"

namespace quelvo::platform {
namespace {

// Finds the active application, raises an application by its id, and reports monitors and the
// pointer in logical units with y pointing up. Window questions go from an X window to its
// WM_CLASS and then to a desktop entry, whose id becomes the bundle id that activation compares.
// Screen questions stay in X pixels until the last step, where they are flipped and then scaled.
// The _impl methods take mutex_ before calling helpers that expect it held, because the display
// connection and the cached entries are shared. Without a display they answer nothing or false.
bool iequals(std::string_view a, std::string_view b) {
  return !a.empty() && util::lower_ascii(std::string(a)) == util::lower_ascii(std::string(b));
}

// A 32-bit property (windows, cardinals) as its values; empty when absent or of another type.
std::vector<unsigned long> long_property(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 65536 values are read. On a type mismatch the call
  // still succeeds but delivers no values, hence the check of the actual type.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 16, False, type, &actual,
                         &format, &n, &after, &data) == Success &&
      data && actual == type && format == 32) {
    // Xlib hands out format 32 data as an array of long, which is 8 bytes per value on 64-bit
    // systems, so reading it as 32-bit integers would split the values.
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + n);
  }
  if (data) XFree(data);
  return out;
}

struct ClassHint {
  std::string instance, klass;
};

std::optional<ClassHint> class_hint(Display* d, Window w) {
  XClassHint hint{};
  // Xlib allocates both strings when this succeeds, so they are copied first and then freed here.
  if (!XGetClassHint(d, w, &hint)) return std::nullopt;
  ClassHint out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// The window itself or its nearest ancestor with WM_CLASS; else a child (a frame's client).
std::optional<std::pair<Window, ClassHint>> classed_window(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  for (Window at = w; at != 0 && at != root;) {
    if (auto hint = class_hint(d, at)) return std::pair{at, *hint};
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    // A failed query ends only the climb; the children of w are still tried below.
    if (!XQueryTree(d, at, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    at = parent;
  }
  // The root is excluded because its children are the top-level windows of every application, and
  // one of those would be taken for the answer.
  if (w == 0 || w == root) return std::nullopt;
  Window r = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::optional<std::pair<Window, ClassHint>> found;
  if (XQueryTree(d, w, &r, &parent, &children, &n)) {
    // XQueryTree lists children from bottom to top, so counting down tries the topmost first: n =
    // 3 visits 2, 1, 0, and n = 0 visits none. Only direct children are looked at.
    for (unsigned int i = n; i-- > 0 && !found;) {
      if (auto hint = class_hint(d, children[i])) found = std::pair{children[i], *hint};
    }
  }
  if (children) XFree(children);
  return found;
}

struct Box {
  long x = 0, y = 0, width = 0, height = 0;
  bool contains(long px, long py) const {
    // The right and bottom edges are exclusive, so adjacent monitors never both claim a point:
    // with widths of 1920 side by side, x = 1920 belongs to the second.
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

std::optional<Box> intersect(const Box& a, const Box& b) {
  long x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  long x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  // Boxes that merely touch count as disjoint, so a returned box has a positive width and height.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Box{x0, y0, x1 - x0, y1 - y0};
}

// The monitors in X coordinates (top-left origin), the primary one first.
std::vector<Box> monitors(Display* d) {
  std::vector<Box> out;
  Window root = DefaultRootWindow(d);
  int n = 0;
  // True asks for active monitors only. The array belongs to the caller and goes back through
  // XRRFreeMonitors.
  if (XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n)) {
    for (int i = 0; i < n; ++i) {
      Box b{m[i].x, m[i].y, m[i].width, m[i].height};
      if (m[i].primary) {
        out.insert(out.begin(), b);
      } else {
        out.push_back(b);
      }
    }
    XRRFreeMonitors(m);
  }
  // The whole X screen stands in when no monitor is reported. Callers use front() without a check,
  // so the result must never be empty.
  if (out.empty()) {
    out.push_back({0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))});
  }
  return out;
}

// X coordinates to the workspace's: origin at the first screen's bottom-left corner, y upwards.
Rect to_workspace(const Box& b, const Box& first) {
  // The box's bottom edge becomes its y. With a first monitor of 1920x1080 at 0,0, a 1280x1024 one
  // at 1920,0 gets x = 1920 and y = 1080 - 1024 = 56. Monitors left of or below the first get
  // negative coordinates.
  return {static_cast<double>(b.x - first.x),
          static_cast<double>((first.y + first.height) - (b.y + b.height)),
          static_cast<double>(b.width), static_cast<double>(b.height)};
}

std::string trimmed(std::string_view s) {
  return std::string(util::trim(s));
}

// The [Desktop Entry] group of one file; none when it cannot be read.
std::optional<DesktopEntry> parse_desktop_file(const std::filesystem::path& path, bool& hidden) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  bool in_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      // Later groups, such as desktop actions, have a Name of their own that would overwrite the
      // application's.
      if (in_group) break;
      in_group = trimmed(line) == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = trimmed(std::string_view(line).substr(0, eq));
    auto value = trimmed(std::string_view(line).substr(eq + 1));
    // Keys must match exactly, so a translated name such as Name[de] is passed over.
    if (key == "Name") {
      entry.name = value;
    } else if (key == "StartupWMClass") {
      entry.startup_wm_class = value;
    } else if (key == "Hidden") {
      // Written only when the key is present, so the caller must set it to false beforehand.
      hidden = value == "true";
    }
  }
  return entry;
}

}  // namespace

// The order is the precedence: the user's own folder comes first, and read_desktop_entries keeps
// the first file found for an id.
std::vector<std::filesystem::path> xdg_data_dirs() {
  std::vector<std::filesystem::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home) {
    dirs.emplace_back(data_home);
  } else if (home && *home) {
    dirs.push_back(std::filesystem::path(home) / ".local/share");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    auto colon = list.find(':');
    auto part = list.substr(0, colon);
    if (!part.empty()) dirs.emplace_back(part);
    // This must come before the removal: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

std::vector<DesktopEntry> read_desktop_entries(const std::vector<std::filesystem::path>& dirs) {
  std::vector<DesktopEntry> entries;
  std::vector<std::string> seen;  // ids found so far, hidden ones included
  for (const auto& dir : dirs) {
    auto apps = dir / "applications";
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // A missing applications folder sets ec, which skips the loop instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             apps, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) {
        files.push_back(it->path());
      }
    }
    // Directory order is unspecified; sorting makes the result, and thus the first match for a
    // window, repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      auto relative = file.lexically_relative(apps).string();
      std::string id = relative.substr(0, relative.size() - std::string_view(".desktop").size());
      // A subfolder becomes part of the id: applications/foo/bar.desktop gives "foo-bar".
      std::replace(id.begin(), id.end(), '/', '-');
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      // Recorded before parsing, so a user's file with Hidden=true also suppresses the system's
      // file of the same id.
      seen.push_back(id);
      bool hidden = false;
      auto entry = parse_desktop_file(file, hidden);
      if (!entry || hidden) continue;
      entry->id = id;
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

// An explicit StartupWMClass in any entry beats a matching id, hence two full passes. Case is
// ignored, so class "Foo" finds id "foo", and empty entry fields match nothing. The pointer refers
// into entries and lasts only while that vector is unchanged.
const DesktopEntry* match_desktop_entry(const std::vector<DesktopEntry>& entries,
                                        std::string_view instance, std::string_view klass) {
  for (const auto& e : entries) {
    if (iequals(e.startup_wm_class, klass) || iequals(e.startup_wm_class, instance)) return &e;
  }
  for (const auto& e : entries) {
    if (iequals(e.id, klass) || iequals(e.id, instance)) return &e;
  }
  return nullptr;
}

LinuxWorkspace::LinuxWorkspace(x11::DeviceScale scale) : scale_(std::move(scale)) {
  display_ = XOpenDisplay(nullptr);
}

LinuxWorkspace::~LinuxWorkspace() {
  if (display_) XCloseDisplay(display_);
}

const std::vector<DesktopEntry>& LinuxWorkspace::desktop_entries() {
  auto dirs = xdg_data_dirs();
  std::vector<std::filesystem::file_time_type> times;
  for (const auto& dir : dirs) {
    std::error_code ec;
    // On failure this yields the minimum time, so an absent folder compares equal on each call and
    // counts as changed once it appears.
    times.push_back(std::filesystem::last_write_time(dir / "applications", ec));
  }
  // Read again when a folder of entries changed (an application installed meanwhile).
  if (!entries_read_ || times != entry_dir_times_) {
    entries_ = read_desktop_entries(dirs);
    entry_dir_times_ = std::move(times);
    entries_read_ = true;
  }
  return entries_;
}

// Needs an open display and mutex_ held. The answer is 0 when no window qualifies, which app_of
// turns into no application.
unsigned long LinuxWorkspace::active_window() {
  Display* d = display_;
  Window root = DefaultRootWindow(d);
  auto active = long_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty() && active.front() != None) return active.front();
  // Without a window manager: the focus window, else the window under the pointer, which is the
  // one that gets the keys.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // None is 0 and PointerRoot is 1; both are special focus values, not windows.
  if (focus > PointerRoot) return focus;
  Window r = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) return child;
  return 0;
}

std::optional<LinuxWorkspace::WindowApp> LinuxWorkspace::app_of(unsigned long window) {
  auto classed = classed_window(display_, window);
  if (!classed) return std::nullopt;
  const auto& [w, hint] = *classed;
  WindowApp out;
  // This can be an ancestor or child of the window asked about; the process id and the activation
  // request then use it too.
  out.window = w;
  auto pid = long_property(display_, w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid.empty() && pid.front() <= 0x7fffffffUL) out.app.pid = static_cast<std::int32_t>(pid[0]);
  const DesktopEntry* entry = match_desktop_entry(desktop_entries(), hint.instance, hint.klass);
  std::string fallback = hint.klass.empty() ? hint.instance : hint.klass;
  // Without a desktop entry the class serves as the id, so activate_application_impl can still
  // find such an application by it.
  std::string bundle = entry ? entry->id : fallback;
  std::string name = entry && !entry->name.empty() ? entry->name : fallback;
  if (!bundle.empty()) out.app.bundle_id = bundle;
  if (!name.empty()) out.app.name = name;
  return out;
}

std::optional<RunningApp> LinuxWorkspace::frontmost_application_impl() {
  std::lock_guard lock(mutex_);
  if (!display_) return std::nullopt;
  auto app = app_of(active_window());
  if (!app) return std::nullopt;
  return app->app;
}

bool LinuxWorkspace::activate_application_impl(std::string_view bundle_id) {
  std::lock_guard lock(mutex_);
  if (!display_) return false;
  Display* d = display_;
  Window root = DefaultRootWindow(d);
  auto clients = long_property(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  // This list is in mapping order, so walking it backwards starts with the newest window instead
  // of the topmost.
  if (clients.empty()) clients = long_property(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
  // Topmost first: the application's window the user saw last.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    auto app = app_of(*it);
    if (!app || app->app.bundle_id != bundle_id) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = app->window;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the window manager does not second-guess it
    event.xclient.data.l[1] = CurrentTime;
    // Window managers listen on the root with these masks, so the request goes there although it
    // names the client window.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
    // True means the request was sent, not that the window manager has acted on it.
    return true;
  }
  return false;
}

// Caller holds mutex_. The screens come in the order of monitors(), which main_screen_impl relies
// on to match them by index.
std::optional<std::vector<Screen>> LinuxWorkspace::screens_locked() {
  if (!display_) return std::nullopt;
  Display* d = display_;
  auto boxes = monitors(d);
  std::optional<Box> work;
  auto area = long_property(d, DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL);
  auto desktop = long_property(d, DefaultRootWindow(d), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  // The work area property holds four values per desktop: desktop 1 starts at index 4 and needs at
  // least 8 values.
  std::size_t at = 4 * (desktop.empty() ? 0 : desktop.front());
  if (area.size() >= at + 4) {
    work = Box{static_cast<long>(area[at]), static_cast<long>(area[at + 1]),
               static_cast<long>(area[at + 2]), static_cast<long>(area[at + 3])};
  }
  std::vector<Screen> out;
  auto logical = [&](const Rect& r) {
    auto at = x11::to_logical(scale_, r.x, r.y);
    auto size = x11::to_logical(scale_, r.width, r.height);
    return Rect{at.x, at.y, size.x, size.y};
  };
  for (const auto& b : boxes) {
    // One work area covers the whole desktop, so each monitor gets its share of it, or its full
    // box where they do not overlap. A 1920x1080 monitor with a work area of 0,27,1920,1053 keeps
    // 1053 rows from y = 0 in workspace terms.
    auto visible = work ? intersect(b, *work) : std::nullopt;
    out.push_back({logical(to_workspace(b, boxes.front())),
                   logical(to_workspace(visible.value_or(b), boxes.front()))});
  }
  return out;
}

std::optional<std::vector<Screen>> LinuxWorkspace::screens_impl() {
  std::lock_guard lock(mutex_);
  return screens_locked();
}

std::optional<Screen> LinuxWorkspace::main_screen_impl() {
  std::lock_guard lock(mutex_);
  auto screens = screens_locked();
  if (!screens || screens->empty()) return std::nullopt;
  Display* d = display_;
  // Window and pointer positions are raw X pixels, so they are tested against unscaled boxes, not
  // the logical screens.
  auto boxes = monitors(d);
  // The screen of the active window's centre, else the pointer's, else the first.
  long px = -1, py = -1;
  XWindowAttributes attributes{};
  Window child = 0;
  int x = 0, y = 0;
  // A window's own x and y are relative to its parent, often a frame, so its corner is translated
  // to the root first. A corner at x = 1900 with width 400 gives a centre of 2100, on the second
  // of two 1920-wide monitors.
  if (Window w = active_window();
      w > PointerRoot && XGetWindowAttributes(d, w, &attributes) &&
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
    px = x + attributes.width / 2;
    py = y + attributes.height / 2;
  } else {
    Window r = 0;
    int wx = 0, wy = 0;
    unsigned int mask = 0;
    if (XQueryPointer(d, DefaultRootWindow(d), &r, &child, &x, &y, &wx, &wy, &mask)) {
      px = x;
      py = y;
    }
  }
  // The monitors were queried twice and may have changed in between, so both sizes bound the
  // index.
  for (std::size_t i = 0; i < boxes.size() && i < screens->size(); ++i) {
    if (boxes[i].contains(px, py)) return (*screens)[i];
  }
  return screens->front();
}

std::optional<Position> LinuxWorkspace::mouse_location_impl() {
  std::lock_guard lock(mutex_);
  if (!display_) return std::nullopt;
  Display* d = display_;
  Window r = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &r, &child, &x, &y, &wx, &wy, &mask)) {
    return std::nullopt;
  }
  Box first = monitors(d).front();
  // A point has no height to subtract: on a 1080-high first monitor at 0,0, X row 0 becomes 1080
  // and row 1079 becomes 1, before scaling.
  return x11::to_logical(scale_, static_cast<double>(x - first.x),
                         static_cast<double>((first.y + first.height) - y));
}

}  // namespace quelvo::platform
