#pragma once
// The webview application shell: the run loop on the main thread, posting closures to it,
// windows by label, events to the pages, script evaluation in one page, and the page bridge that
// carries the pages' calls to the program's commands and to the shell's own page operations.
//
// Threads. Every public function may be called from any thread. The loop's thread is the main
// thread (before `run`, the thread that created the shell). Off the main thread, actions (show,
// hide, move, resize, eval, emit, ...) are posted and return at once; creating a window waits for
// the main thread, so that its caller learns whether it failed; queries (visibility, outer
// position and size, the primary monitor, whether a window exists) are answered from a snapshot
// that the main thread keeps up to date. The backends' `*_impl` functions run only on the main
// thread; builds with thread checks abort when one runs elsewhere.
//
// Public functions are non-virtual: they check their arguments, then call the backend's `*_impl`.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/assets.h"
#include "platform/capabilities.h"
#include "util/channel.h"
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
// A rectangle of a window in logical pixels from its top-left corner, like the window's size.
struct WindowRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};
// A rectangle with rounded corners, in the window's logical pixels; a radius of half the
// shorter side makes fully curved ends (or a circle).
struct RoundedRect {
  WindowRect rect;
  double radius = 0;
  bool operator==(const RoundedRect&) const = default;
};
struct Monitor {
  Position position;
  Size size;  // physical pixels
  double scale_factor = 1.0;
};

// A window's icon: 8-bit RGBA pixels, rows top first without padding. The bytes are static data
// of the program (the icon is decoded at build time) and are not copied.
struct WindowIcon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};

// What a window is created from. A window without decorations that stays on top and takes no
// focus is a floating overlay panel: click-through when it ignores cursor events, never focused.
struct WindowDesc {
  std::string label;
  std::string url;  // page path within the embedded assets ("index.html")
  std::string title;
  Size size{800, 600};  // inner size in logical pixels
  std::optional<Size> min_size;
  std::optional<Position> position;
  bool center = false;  // placed in the middle of the screen at creation
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus = true;
  bool skip_taskbar = false;
  // The window shows only inside the shape set with set_shape, and nothing until one is set:
  // where a desktop cannot draw a transparent window see-through, only its content is drawn.
  bool shaped = false;
  // The title bar is not drawn: the page fills the window and the window buttons (close,
  // minimise, maximise) sit over it at this offset from the top-left corner.
  std::optional<Position> overlay_buttons_at;
  // The icon the desktop shows for the window (task bar, window switcher); a window created
  // without one gets the shell's default window icon.
  std::optional<WindowIcon> icon;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: set to true to keep the window open.
  bool prevent_close = false;
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

// One call from a page: a program command or a page operation of the shell or an add-on.
// `resolve` and `reject` may be called from any thread, once.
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
// Answers one page operation; runs on the main thread after the permission check passed.
using OperationHandler = std::function<void(Invocation&)>;
// The value a script evaluated to, as JSON; or why there is none.
using EvaluateDone = std::function<void(Result<util::Json>)>;

// What the pages get from the application, fixed before the first window exists.
struct PageContext {
  std::string name, version, identifier;
  const AssetTable* assets = nullptr;
  Capabilities capabilities;
  // Origins that pages may connect to besides their own (the analytics host).
  std::vector<std::string> connect_origins;
  // A development server that the pages load from instead of the embedded assets.
  std::optional<std::string> dev_server;
  // The state that the settings page reads before its first render (a JSON object's text),
  // served as the script kPageStateAsset; asked anew for each request, on the main thread.
  std::function<std::string()> document_state;
  // Test builds only: the pages come from this folder of a front-end build instead of the
  // embedded table (the page benchmarks load a baseline page through the program's own scheme).
  std::optional<std::filesystem::path> assets_dir;
  // WebDriver may drive the main window (WebKitWebDriver's `--automation`).
  bool automation = false;
};

// The origin of the application's own pages.
inline constexpr std::string_view kPageScheme = "quelvo";
inline constexpr std::string_view kPageOrigin = "quelvo://app";
// The page API that the shell places in every page, served from the embedded assets.
inline constexpr std::string_view kPageApiAsset = "/shell/page-api.js";
// The script of the page's state (PageContext::document_state), answered by the shell itself;
// the settings page loads it before its own script, the pages themselves are served unchanged.
inline constexpr std::string_view kPageStateAsset = "/shell/page-state.js";

// The style sheet that hands the pages the desktop's UI font family (`--desktop-font`, a CSS
// string of `family`); empty for an empty family.
std::string desktop_font_css(std::string_view family);

// Answers one request of the program's own scheme: the page state script, else the file of the
// embedded table (or of the test build's folder) with the table's fallbacks, byte for byte.
std::optional<ServedAsset> serve_page_request(const PageContext& pages, std::string_view path);

// One row of whole pixels of a shape: x from `x0` up to (not including) `x1`, on row `y`.
struct PixelSpan {
  int y = 0, x0 = 0, x1 = 0;
  bool operator==(const PixelSpan&) const = default;
};
// The pixels of the rounded rectangles within a window of the size `bounds`, row by row: a pixel
// belongs to the shape when its centre lies inside one of them and inside the window. Rows of
// several rectangles come one after the other, and may overlap. A rectangle with a number that
// is not finite adds nothing.
std::vector<PixelSpan> shape_spans(const std::vector<RoundedRect>& shape, Size bounds);
// Whether every number of the rectangle, and its far edges, are finite.
bool finite_rect(const WindowRect& r);
// The part of the rectangle inside a window of the size `bounds` (empty when it is outside, or
// has a number that is not finite).
WindowRect clip_rect(const WindowRect& r, Size bounds);

enum class InstanceRole { Primary, Secondary };

class Shell {
 public:
  Shell();
  virtual ~Shell() = default;

  // Claims the single instance of the program. Secondary: another instance runs, and it has been
  // asked to show its main window (it sees RunEvent::Reopen); this one should end.
  Result<InstanceRole> claim_single_instance(std::string_view identifier);

  // Runs `setup` on the main thread once the loop is up, then handles posted closures until an
  // exit is requested. `on_event` sees ExitRequested and Exit (in that order) and Reopen.
  // Returns the exit code passed to request_exit. A failing setup ends the loop at once; its
  // error is returned.
  Result<int> run(std::function<Status()> setup, std::function<void(RunEvent)> on_event);

  // Queues a closure for the main thread. Closures posted after the loop ended are dropped.
  void post(std::function<void()> task);
  // Runs `task` on the main thread and waits for its result (directly when already there). When
  // the closure is dropped without running (the loop ended), the wait ends with an error.
  template <typename T>
  Result<T> post_and_wait(std::function<Result<T>()> task);
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }
  // Ends the run loop (from any thread): ExitRequested, then Exit, then the loop returns.
  void request_exit(int code = 0);
  // The program is ending (from any thread): a page whose web process ends is not loaded again.
  void mark_ending() { ending_.store(true); }
  bool ending() const { return ending_.load(); }
  // Whether a child process of the program, by its command line, is one of the toolkit's own
  // (the web engine's processes). The shell ends those itself when its run loop ends and its
  // views go; a signal from outside while the engine starts one ends the whole program.
  bool is_toolkit_process(std::string_view command) const {
    return is_toolkit_process_impl(command);
  }

  // What the pages get; set once at start-up before the first window is created.
  void set_page_context(PageContext context);

  // The icon of every window created from now on without an icon of its own. Set at start-up,
  // before the first window.
  void set_default_window_icon(WindowIcon icon);

  // Windows by label. Off the main thread, creating a window waits until the main thread has
  // created it (or failed to) and answers with that outcome.
  Status create_window(const WindowDesc& desc);
  bool has_window(std::string_view label);
  Status show(std::string_view label);
  // Lets a hidden window's page draw before the window shows: a toolkit that draws no page of a
  // hidden window has the window drawn where it cannot be seen, so that the next show (at its
  // position, and its size) finds the page drawn. A shown window is left as it is.
  Status prepare(std::string_view label);
  Status hide(std::string_view label);
  Status focus(std::string_view label);
  Status unminimize(std::string_view label);
  Status close(std::string_view label);
  Status set_size(std::string_view label, Size size);
  Status set_position(std::string_view label, Position position);
  Status set_ignore_cursor_events(std::string_view label, bool ignore);
  // While the window ignores cursor events, it still takes them inside these rectangles (none:
  // it takes none at all).
  Status set_input_region(std::string_view label, std::vector<WindowRect> rects);
  // A shaped window (WindowDesc::shaped) shows only inside these rectangles; outside them the
  // windows below show, and no input reaches it there.
  Status set_shape(std::string_view label, std::vector<RoundedRect> shape);
  Status start_dragging(std::string_view label);
  Status toggle_maximize(std::string_view label);
  // Dims the window's own buttons (WindowDesc::overlay_buttons_at) while its page shows a modal
  // scrim, so that they recede with the page; a window without such buttons stays as it is.
  Status set_window_buttons_dimmed(std::string_view label, bool dimmed);
  Result<bool> is_visible(std::string_view label);
  Result<Position> outer_position(std::string_view label);
  Result<Size> outer_size(std::string_view label);
  void on_window_event(std::string_view label, WindowEventHandler handler);

  // Pages. `emit` reaches every listener of the event in every page.
  void emit(std::string_view event, const util::Json& payload);
  Status eval(std::string_view label, std::string_view script);
  // Evaluates the script in the window's page and hands what it evaluated to to `done`, on the
  // main thread (an error: no such window, the script threw, or the backend cannot tell).
  void evaluate(std::string_view label, std::string_view script, EvaluateDone done);
  void set_command_handler(CommandHandler handler);
  // Adds a page operation ("opener|open_url"); the window permissions decide who may call it.
  void add_operation(std::string key, OperationHandler handler);

  std::optional<Monitor> primary_monitor();

 protected:
  // What the queries answer off the main thread.
  struct WindowState {
    bool visible = false;
    Position position;
    Size size;
  };

  // Backends call these on the main thread.
  // One call of a page: the permission check, then the operation or the command handler.
  void handle_page_call(Invocation call, bool local);
  // A window's page was replaced (navigation or reload): its event listeners are gone.
  void page_reset(std::string_view label);
  // The window changed by itself (the window manager moved it, it was closed).
  void publish_window(std::string_view label, std::optional<WindowState> state);
  void publish_monitor(std::optional<Monitor> monitor);
  // Delivers an emitted event to a window page that listens to it.
  std::vector<std::string> listening_windows(std::string_view event);
  // The script that hands an event to the page API's listeners.
  static std::string dispatch_script(std::string_view event, const util::Json& payload);
  const PageContext& page_context() const { return page_context_; }
  // Aborts (with builds that check threads) when called off the main thread.
  void assert_main_thread(const char* function) const;
  // The thread that owns the loop; the Linux backend pins it to the thread that initialised GTK.
  void set_main_thread(std::thread::id id) { main_thread_.store(id); }

  virtual Result<InstanceRole> claim_single_instance_impl(std::string_view identifier);
  virtual Result<int> run_impl(std::function<Status()> setup,
                               std::function<void(RunEvent)> on_event) = 0;
  // Any thread.
  virtual void post_impl(std::function<void()> task) = 0;
  virtual void request_exit_impl(int code) = 0;
  virtual Status create_window_impl(const WindowDesc& desc) = 0;
  virtual Status show_impl(std::string_view label) = 0;
  virtual Status prepare_impl(std::string_view) { return {}; }
  virtual Status hide_impl(std::string_view label) = 0;
  virtual Status focus_impl(std::string_view label) = 0;
  virtual Status unminimize_impl(std::string_view label) = 0;
  virtual Status close_impl(std::string_view label) = 0;
  virtual Status set_size_impl(std::string_view label, Size size) = 0;
  virtual Status set_position_impl(std::string_view label, Position position) = 0;
  virtual Status set_ignore_cursor_events_impl(std::string_view label, bool ignore) = 0;
  virtual Status set_input_region_impl(std::string_view label, std::vector<WindowRect> rects) = 0;
  virtual Status set_shape_impl(std::string_view label, std::vector<RoundedRect> shape) = 0;
  virtual Status start_dragging_impl(std::string_view label) = 0;
  virtual Status toggle_maximize_impl(std::string_view label) = 0;
  virtual Status set_window_buttons_dimmed_impl(std::string_view label, bool dimmed) = 0;
  // The window's state after a change; none when it no longer exists.
  virtual std::optional<WindowState> window_state_impl(std::string_view label) = 0;
  virtual void on_window_event_impl(std::string_view label, WindowEventHandler handler) = 0;
  virtual void emit_impl(std::string_view event, const util::Json& payload) = 0;
  virtual Status eval_impl(std::string_view label, std::string_view script) = 0;
  virtual void evaluate_impl(std::string_view, std::string_view, EvaluateDone done) {
    done(fail("this shell cannot evaluate a script for its value"));
  }
  virtual std::optional<Monitor> primary_monitor_impl() = 0;
  virtual void page_context_changed_impl() {}
  virtual bool is_toolkit_process_impl(std::string_view) const { return false; }

 private:
  // Runs `action` now on the main thread, or posts it; a posted action's failure is logged.
  Status act(std::string_view what, std::string_view label, std::function<Status()> action);
  void refresh(std::string_view label);
  void add_builtin_operations();

  std::atomic<std::thread::id> main_thread_;
  std::atomic<bool> ending_{false};
  PageContext page_context_;

  std::mutex mutex_;  // guards what follows
  CommandHandler handler_;
  std::map<std::string, OperationHandler, std::less<>> operations_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::optional<Monitor> monitor_;
  std::optional<WindowIcon> default_icon_;
  std::map<std::string, std::map<std::string, int, std::less<>>, std::less<>> listeners_;
};

template <typename T>
Result<T> Shell::post_and_wait(std::function<Result<T>()> task) {
  if (is_main_thread()) return task();
  auto slot = std::make_shared<util::OneSlot<Result<T>>>();
  // Dropped without having run (the run loop has ended), the guard closes the channel.
  struct Guard {
    explicit Guard(std::shared_ptr<util::OneSlot<Result<T>>> s) : slot(std::move(s)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      slot->put(fail("main-thread task result channel closed unexpectedly: sender dropped"));
    }
    std::shared_ptr<util::OneSlot<Result<T>>> slot;
  };
  auto guard = std::make_shared<Guard>(slot);
  post([guard, task = std::move(task)] { guard->slot->put(task()); });
  guard.reset();
  return slot->take();
}

}  // namespace quelvo::platform
