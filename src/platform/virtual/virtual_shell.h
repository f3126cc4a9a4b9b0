#pragma once
// The virtual shell: a real run loop on the calling thread, windows kept as records, events and
// evaluated scripts recorded, and a page side that tests (or a headless run) drive.
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "platform/shell.h"

namespace quelvo::platform {

struct VirtualWindow {
  WindowDesc desc;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool ignore_cursor_events = false;
  std::vector<WindowRect> input_region;           // where it takes events while ignoring them
  std::optional<std::vector<RoundedRect>> shape;  // the last shape set, none before
  bool maximized = false;
  bool buttons_dimmed = false;  // the window's own buttons, while its page shows a scrim
  int drags = 0;                // drags started from the page
  int prepared = 0;             // prepared while hidden
  Position position;
  Size size;
  std::vector<std::string> scripts;  // every script evaluated in the page, in order
  std::vector<WindowEventHandler> handlers;
};

struct EmittedEvent {
  std::string name;
  util::Json payload;
};

class VirtualShell final : public Shell {
 public:
  VirtualShell();

  // --- page and desktop side, for tests and headless runs ---
  // Invokes a command as the page in `window_label` would; the result arrives through the future.
  // `local`: the page is one of the application's own (false: a page from anywhere else).
  std::future<Result<util::Json>> invoke(std::string window_label, std::string command,
                                         std::optional<util::Json> args, bool local = true);
  // Asks to close a window as its close button would; handlers may prevent it.
  void request_close(std::string label);
  // The user clicked the dock icon.
  void reopen();
  // A copy of a window's record, if it exists.
  std::optional<VirtualWindow> window(std::string_view label);
  std::vector<EmittedEvent> emitted();
  // Runs on the main thread for every event from now on, after it was recorded (none: no
  // observer); an emit from another thread reaches it once the main thread has run the posted
  // emit. Tests use it to act at a given point of a flow.
  void set_emit_observer(std::function<void(const EmittedEvent&)> observer);
  void set_primary_monitor(std::optional<Monitor> monitor);
  // The child processes, by their command line, that count as the toolkit's own (none unless
  // set), as a web engine's processes do on the desktop.
  void set_toolkit_processes(std::function<bool(std::string_view)> is_toolkit);
  // From now on, creating a window with `label` fails with `error`, as a desktop out of
  // resources would; std::nullopt lets creation succeed again.
  void fail_window_creation(std::string label, std::optional<std::string> error);
  // True while the run loop runs.
  bool running();
  // Blocks until the run loop has started and its setup has run (bounded by `timeout`).
  bool wait_until_running(std::chrono::milliseconds timeout);
  // Runs `task` on the main thread and waits for it (for tests that inspect main-thread state).
  void run_sync(std::function<void()> task);
  // How many tasks have been posted to the main thread so far: a ticket for `wait_until_ran`.
  std::uint64_t posted();
  // Waits (bounded by `timeout`) until the main thread has run the first `ticket` posted tasks:
  // what other threads asked of the shell until the ticket was taken has then happened. False
  // when that took longer or the loop ended first; on the main thread itself it waits for nothing.
  bool wait_until_ran(std::uint64_t ticket, std::chrono::milliseconds timeout);
  // The scripts the shell evaluated in a window's page (also the delivered events).
  std::vector<std::string> scripts(std::string_view label);
  // What the pages answer a script evaluated for its value (by default: an error, as a page that
  // cannot run it). The answer runs on the main thread.
  using ScriptAnswer =
      std::function<Result<util::Json>(std::string_view label, std::string_view script)>;
  void set_script_answer(ScriptAnswer answer);

 protected:
  Result<int> run_impl(std::function<Status()> setup,
                       std::function<void(RunEvent)> on_event) override;
  void post_impl(std::function<void()> task) override;
  void request_exit_impl(int code) override;
  Status create_window_impl(const WindowDesc& desc) override;
  Status show_impl(std::string_view label) override;
  Status prepare_impl(std::string_view label) override;
  Status hide_impl(std::string_view label) override;
  Status focus_impl(std::string_view label) override;
  Status unminimize_impl(std::string_view label) override;
  Status close_impl(std::string_view label) override;
  Status set_size_impl(std::string_view label, Size size) override;
  Status set_position_impl(std::string_view label, Position position) override;
  Status set_ignore_cursor_events_impl(std::string_view label, bool ignore) override;
  Status set_input_region_impl(std::string_view label, std::vector<WindowRect> rects) override;
  Status set_shape_impl(std::string_view label, std::vector<RoundedRect> shape) override;
  Status start_dragging_impl(std::string_view label) override;
  Status toggle_maximize_impl(std::string_view label) override;
  Status set_window_buttons_dimmed_impl(std::string_view label, bool dimmed) override;
  std::optional<WindowState> window_state_impl(std::string_view label) override;
  void on_window_event_impl(std::string_view label, WindowEventHandler handler) override;
  void emit_impl(std::string_view event, const util::Json& payload) override;
  Status eval_impl(std::string_view label, std::string_view script) override;
  void evaluate_impl(std::string_view label, std::string_view script, EvaluateDone done) override;
  std::optional<Monitor> primary_monitor_impl() override;
  bool is_toolkit_process_impl(std::string_view command) const override;

 private:
  template <typename F>
  auto with_window(std::string_view label, F&& f) -> decltype(f(std::declval<VirtualWindow&>()));
  void dispatch_window_event(const std::string& label, WindowEvent& event);

  ScriptAnswer script_answer_;  // guarded by state_mutex_
  // Run loop queue.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  std::uint64_t posted_ = 0;  // tasks queued so far
  std::uint64_t ran_ = 0;     // of those, the ones that have run
  bool setup_done_ = false;
  bool stop_ = false;
  bool ended_ = false;
  int exit_code_ = 0;
  std::function<void(RunEvent)> on_event_;

  // Desktop state.
  std::mutex state_mutex_;
  mutable std::mutex toolkit_mutex_;
  std::function<bool(std::string_view)> is_toolkit_;
  std::map<std::string, VirtualWindow, std::less<>> windows_;
  std::vector<EmittedEvent> emitted_;
  std::function<void(const EmittedEvent&)> emit_observer_;
  std::optional<Monitor> monitor_;
  std::map<std::string, std::string, std::less<>> window_creation_failures_;
};

}  // namespace quelvo::platform
