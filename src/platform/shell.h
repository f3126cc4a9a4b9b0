#pragma once
// The webview application shell: the run loop on the main thread, posting closures to it,
// windows by label, events to the pages, script evaluation in one page and the command bridge.
//
// Public functions are non-virtual: they check their arguments, then call the backend's `*_impl`.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/expected.h"
#include "util/json.h"

namespace quelvo::platform {

enum class RunEvent { ExitRequested, Exit, Reopen };

struct Position {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};
struct Monitor {
  Position position;
  Size size;  // physical pixels
  double scale_factor = 1.0;
};

// What a window is created from.
struct WindowDesc {
  std::string label;
  std::string url;  // page path within the embedded assets ("index.html")
  std::string title;
  Size size{800, 600};
  std::optional<Position> position;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus = true;
  bool skip_taskbar = false;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: set to true to keep the window open.
  bool prevent_close = false;
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

// One invocation of a program command from a page.
struct Invocation {
  std::string command;
  // The JSON arguments; none when the page sent a raw byte payload.
  std::optional<util::Json> args;
  std::string window_label;
  std::function<void(util::Json)> resolve;
  std::function<void(std::string)> reject;
};
// Returns false for a command it does not know (the shell then rejects the call itself).
using CommandHandler = std::function<bool(Invocation&)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `setup` on the main thread once the loop is up, then handles posted closures until an
  // exit is requested. `on_event` sees ExitRequested and Exit (in that order) and Reopen.
  // Returns the exit code passed to request_exit. A failing setup ends the loop at once; its
  // error is returned.
  Result<int> run(std::function<Status()> setup, std::function<void(RunEvent)> on_event);

  // Queues a closure for the main thread. Closures posted after the loop ended are dropped.
  void post(std::function<void()> task);
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Ends the run loop (from any thread): ExitRequested, then Exit, then the loop returns.
  void request_exit(int code = 0);

  // Windows by label.
  Status create_window(const WindowDesc& desc);
  bool has_window(std::string_view label);
  Status show(std::string_view label);
  Status hide(std::string_view label);
  Status focus(std::string_view label);
  Status unminimize(std::string_view label);
  Status close(std::string_view label);
  Status set_size(std::string_view label, Size size);
  Status set_position(std::string_view label, Position position);
  Status set_ignore_cursor_events(std::string_view label, bool ignore);
  Result<bool> is_visible(std::string_view label);
  Result<Position> outer_position(std::string_view label);
  Result<Size> outer_size(std::string_view label);
  void on_window_event(std::string_view label, WindowEventHandler handler);

  // Pages.
  void emit(std::string_view event, const util::Json& payload);
  Status eval(std::string_view label, std::string_view script);
  void set_command_handler(CommandHandler handler);

  std::optional<Monitor> primary_monitor();

 protected:
  void set_main_thread(std::thread::id id) { main_thread_ = id; }

  virtual Result<int> run_impl(std::function<Status()> setup,
                               std::function<void(RunEvent)> on_event) = 0;
  virtual void post_impl(std::function<void()> task) = 0;
  virtual void request_exit_impl(int code) = 0;
  virtual Status create_window_impl(const WindowDesc& desc) = 0;
  virtual bool has_window_impl(std::string_view label) = 0;
  virtual Status show_impl(std::string_view label) = 0;
  virtual Status hide_impl(std::string_view label) = 0;
  virtual Status focus_impl(std::string_view label) = 0;
  virtual Status unminimize_impl(std::string_view label) = 0;
  virtual Status close_impl(std::string_view label) = 0;
  virtual Status set_size_impl(std::string_view label, Size size) = 0;
  virtual Status set_position_impl(std::string_view label, Position position) = 0;
  virtual Status set_ignore_cursor_events_impl(std::string_view label, bool ignore) = 0;
  virtual Result<bool> is_visible_impl(std::string_view label) = 0;
  virtual Result<Position> outer_position_impl(std::string_view label) = 0;
  virtual Result<Size> outer_size_impl(std::string_view label) = 0;
  virtual void on_window_event_impl(std::string_view label, WindowEventHandler handler) = 0;
  virtual void emit_impl(std::string_view event, const util::Json& payload) = 0;
  virtual Status eval_impl(std::string_view label, std::string_view script) = 0;
  virtual void set_command_handler_impl(CommandHandler handler) = 0;
  virtual std::optional<Monitor> primary_monitor_impl() = 0;

 private:
  std::thread::id main_thread_{};
};

}  // namespace quelvo::platform
