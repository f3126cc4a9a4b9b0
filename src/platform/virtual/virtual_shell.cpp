/*
 * Models a desktop in memory: windows are records in a map, and the thread that calls run_impl
 * drains a queue of tasks. Window operations assert the main thread, so other threads get work
 * there by posting, while the test-side getters and setters take a lock and copy. queue_mutex_
 * guards the queue, its counters and the run flags; state_mutex_ guards the windows, monitor,
 * emitted events and script answers. Window, run-event, emit and script callbacks are copied out
 * under a lock and called after its release, since they may call back into the shell.
 */
#include "platform/virtual/virtual_shell.h"

#include <variant>

#include <fmt/format.h>

namespace quelvo::platform {

VirtualShell::VirtualShell() {
  monitor_ = Monitor{Position{0, 0}, Size{2880, 1800}, 2.0};
  publish_monitor(monitor_);
}

// Runs f on the window while state_mutex_ is held, so f must not call a shell method that takes
// that lock again, and must not keep the reference. The result type is that of f, which has to be
// constructible from fail().
template <typename F>
auto VirtualShell::with_window(std::string_view label, F&& f)
    -> decltype(f(std::declval<VirtualWindow&>())) {
  assert_main_thread("with_window");
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("window \"{}\" not found", label));
  return f(it->second);
}

// Setup runs on the calling thread before the loop starts, so tasks posted during it wait until it
// has returned. The result is the code given to the exit request, or the error of setup.
Result<int> VirtualShell::run_impl(std::function<Status()> setup,
                                   std::function<void(RunEvent)> on_event) {
  {
    std::lock_guard lock(queue_mutex_);
    running_ = true;
    on_event_ = std::move(on_event);
  }
  if (setup) {
    if (auto st = setup(); !st) {
      std::lock_guard lock(queue_mutex_);
      running_ = false;
      // With ended_ set, later posts are dropped and waiting threads wake at once instead of
      // sitting out their timeout. Tasks already queued by the failed setup do not run.
      ended_ = true;
      queue_cv_.notify_all();
      return fail(st.error());
    }
  }
  {
    std::lock_guard lock(queue_mutex_);
    setup_done_ = true;
    queue_cv_.notify_all();
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping still drains the queue: with an exit request followed by tasks A and B, stop_ is
      // set by the first, then A and B run, and the loop leaves when the queue is empty.
      if (stop_ && queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs without the queue lock, so it can post more work. ran_ goes up after it
    // returns, so whoever waits on the count finds the task's effects complete.
    task();
    std::lock_guard lock(queue_mutex_);
    ++ran_;
    queue_cv_.notify_all();
  }
  std::lock_guard lock(queue_mutex_);
  running_ = false;
  ended_ = true;
  // A task can still arrive between leaving the loop and taking this lock; it is discarded here,
  // and post_impl refuses those that follow.
  queue_.clear();
  queue_cv_.notify_all();
  return exit_code_;
}

// Tasks posted before run_impl starts are kept and run in order of arrival; once the loop has
// ended, they are dropped without notice to the caller.
void VirtualShell::post_impl(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  if (ended_) return;
  queue_.push_back(std::move(task));
  // The count serves as a ticket: if this is the fourth accepted task, posted_ becomes 4, and as
  // tasks run in order, ran_ reaching 4 means it and the three before it are done.
  ++posted_;
  queue_cv_.notify_all();
}

// The exit is itself a queued task, so work posted earlier finishes first and both run events
// arrive on the main thread. The loop is told to stop after the handler has returned from both.
void VirtualShell::request_exit_impl(int code) {
  post_impl([this, code] {
    std::function<void(RunEvent)> on_event;
    {
      std::lock_guard lock(queue_mutex_);
      if (stop_) return;  // a second request while the first is being handled changes nothing
      on_event = on_event_;
    }
    if (on_event) {
      on_event(RunEvent::ExitRequested);
      on_event(RunEvent::Exit);
    }
    std::lock_guard lock(queue_mutex_);
    exit_code_ = code;
    stop_ = true;
    queue_cv_.notify_all();
  });
}

Status VirtualShell::create_window_impl(const WindowDesc& desc) {
  assert_main_thread(__func__);
  std::lock_guard lock(state_mutex_);
  // A configured failure is looked up before the duplicate check, so its error wins even when the
  // label is already taken.
  if (auto it = window_creation_failures_.find(desc.label); it != window_creation_failures_.end()) {
    return fail(it->second);
  }
  if (windows_.contains(desc.label)) {
    return fail(fmt::format("a window with label \"{}\" already exists", desc.label));
  }
  VirtualWindow w;
  w.desc = desc;
  w.visible = desc.visible;
  w.size = desc.size;
  w.position = desc.position.value_or(Position{});
  // A window created hidden starts without the focus, even if its description asks for it.
  w.focused = desc.visible && desc.focus;
  windows_.emplace(desc.label, std::move(w));
  return {};
}

// Showing a window that takes the focus also gives it the focus, as presenting it does on a
// real desktop.
Status VirtualShell::show_impl(std::string_view label) {
  assert_main_thread(__func__);
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("window \"{}\" not found", label));
  it->second.visible = true;
  if (it->second.desc.focus) {
    // The focus is exclusive here, so every record is cleared first; a window whose description
    // does not take the focus is shown without touching the others.
    for (auto& [_, w] : windows_) w.focused = false;
    it->second.focused = true;
  }
  return {};
}

Status VirtualShell::prepare_impl(std::string_view label) {
  return with_window(label, [](VirtualWindow& w) -> Status {
    // Preparing counts for hidden windows; on a visible one the call succeeds and changes nothing.
    if (!w.visible) ++w.prepared;
    return {};
  });
}

Status VirtualShell::hide_impl(std::string_view label) {
  return with_window(label, [](VirtualWindow& w) -> Status {
    w.visible = false;
    w.focused = false;
    return {};
  });
}

Status VirtualShell::focus_impl(std::string_view label) {
  assert_main_thread(__func__);
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  // The label is checked before the focus is cleared, so an unknown one leaves the current focus
  // in place.
  if (it == windows_.end()) return fail(fmt::format("window \"{}\" not found", label));
  for (auto& [_, w] : windows_) w.focused = false;
  it->second.focused = true;
  return {};
}

Status VirtualShell::unminimize_impl(std::string_view label) {
  return with_window(label, [](VirtualWindow& w) -> Status {
    w.minimized = false;
    return {};
  });
}

Status VirtualShell::close_impl(std::string_view label) {
  assert_main_thread(__func__);
  std::string key(label);
  WindowEvent event{WindowEventKind::Destroyed};
  {
    std::lock_guard lock(state_mutex_);
    if (!windows_.contains(key)) return fail(fmt::format("window \"{}\" not found", label));
  }
  // Handlers get Destroyed while the record still exists, so they can look the window up; it is
  // erased afterwards. The lock is free in between because dispatch_window_event takes it itself.
  dispatch_window_event(key, event);
  std::lock_guard lock(state_mutex_);
  windows_.erase(key);
  return {};
}

Status VirtualShell::set_size_impl(std::string_view label, Size size) {
  return with_window(label, [&](VirtualWindow& w) -> Status {
    w.size = size;
    return {};
  });
}

Status VirtualShell::set_position_impl(std::string_view label, Position position) {
  return with_window(label, [&](VirtualWindow& w) -> Status {
    w.position = position;
    return {};
  });
}

Status VirtualShell::set_ignore_cursor_events_impl(std::string_view label, bool ignore) {
  return with_window(label, [&](VirtualWindow& w) -> Status {
    w.ignore_cursor_events = ignore;
    return {};
  });
}

Status VirtualShell::set_input_region_impl(std::string_view label, std::vector<WindowRect> rects) {
  return with_window(label, [&](VirtualWindow& w) -> Status {
    w.input_region = std::move(rects);
    return {};
  });
}

Status VirtualShell::set_shape_impl(std::string_view label, std::vector<RoundedRect> shape) {
  return with_window(label, [&](VirtualWindow& w) -> Status {
    w.shape = std::move(shape);
    return {};
  });
}

Status VirtualShell::start_dragging_impl(std::string_view label) {
  return with_window(label, [](VirtualWindow& w) -> Status {
    ++w.drags;
    return {};
  });
}

Status VirtualShell::toggle_maximize_impl(std::string_view label) {
  return with_window(label, [](VirtualWindow& w) -> Status {
    w.maximized = !w.maximized;
    return {};
  });
}

Status VirtualShell::set_window_buttons_dimmed_impl(std::string_view label, bool dimmed) {
  return with_window(label, [dimmed](VirtualWindow& w) -> Status {
    w.buttons_dimmed = dimmed;
    return {};
  });
}

std::optional<Shell::WindowState> VirtualShell::window_state_impl(std::string_view label) {
  assert_main_thread(__func__);
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return WindowState{it->second.visible, it->second.position, it->second.size};
}

void VirtualShell::on_window_event_impl(std::string_view label, WindowEventHandler handler) {
  assert_main_thread(__func__);
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  // Handlers add up and are called in order of registration. For an unknown label the handler is
  // dropped silently.
  if (it != windows_.end()) it->second.handlers.push_back(std::move(handler));
}

void VirtualShell::dispatch_window_event(const std::string& label, WindowEvent& event) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(state_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Iterating over a copy lets a handler register another or close the window without upsetting
    // the loop; a newly added one first hears the next event. All share one event object, so a
    // handler's change to it reaches the later ones and the caller.
    handlers = it->second.handlers;
  }
  // Handlers run without the state lock: they call back into the shell.
  for (auto& h : handlers) h(event);
}

void VirtualShell::emit_impl(std::string_view event, const util::Json& payload) {
  assert_main_thread(__func__);
  std::function<void(const EmittedEvent&)> observer;
  {
    std::lock_guard lock(state_mutex_);
    // The event is recorded before the observer is called, so an observer that reads emitted()
    // already finds it there.
    emitted_.push_back({std::string(event), payload});
    observer = emit_observer_;
  }
  // The observer runs without the state lock, on the main thread.
  if (observer) observer(EmittedEvent{std::string(event), payload});
}

void VirtualShell::set_emit_observer(std::function<void(const EmittedEvent&)> observer) {
  std::lock_guard lock(state_mutex_);
  emit_observer_ = std::move(observer);
}

Status VirtualShell::eval_impl(std::string_view label, std::string_view script) {
  return with_window(label, [&](VirtualWindow& w) -> Status {
    // The script is stored, not executed; scripts() hands the list back.
    w.scripts.emplace_back(script);
    return {};
  });
}

void VirtualShell::set_script_answer(ScriptAnswer answer) {
  std::lock_guard lock(state_mutex_);
  script_answer_ = std::move(answer);
}

// Calls done exactly once, before returning, on each path: unknown window, no answer set, or the
// answer given. Going through eval_impl also records the script, as plain evaluation does.
void VirtualShell::evaluate_impl(std::string_view label, std::string_view script,
                                 EvaluateDone done) {
  if (auto st = eval_impl(label, script); !st) {
    done(std::unexpected(st.error()));
    return;
  }
  ScriptAnswer answer;
  {
    std::lock_guard lock(state_mutex_);
    answer = script_answer_;
  }
  if (!answer) {
    done(fail("the page gave no answer"));
    return;
  }
  done(answer(label, script));
}

std::optional<Monitor> VirtualShell::primary_monitor_impl() {
  assert_main_thread(__func__);
  std::lock_guard lock(state_mutex_);
  return monitor_;
}

// The call is handled by a queued task, so waiting for the future on the main thread would block
// the very loop that has to settle it.
std::future<Result<util::Json>> VirtualShell::invoke(std::string window_label, std::string command,
                                                     std::optional<util::Json> args, bool local) {
  // Shared ownership is needed because std::function requires copyable captures and a promise can
  // only be moved. If the queue drops the task, the last owner goes away and the future reports a
  // broken promise.
  auto promise = std::make_shared<std::promise<Result<util::Json>>>();
  auto future = promise->get_future();
  // The promise is settled once: by resolve, by reject, or by the not-found answer.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto settle = [promise, settled](Result<util::Json> r) {
    // The first exchange returns false and sets the value; a later resolve or reject gets true and
    // is ignored, where a second set_value would throw.
    if (!settled->exchange(true)) promise->set_value(std::move(r));
  };
  post_impl([this, window_label = std::move(window_label), command = std::move(command),
             args = std::move(args), settle, local]() mutable {
    Invocation inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window_label = std::move(window_label);
    inv.resolve = [settle](util::Json v) { settle(std::move(v)); };
    inv.reject = [settle](std::string e) { settle(fail(std::move(e))); };
    handle_page_call(std::move(inv), local);
  });
  return future;
}

void VirtualShell::request_close(std::string label) {
  post_impl([this, label = std::move(label)] {
    WindowEvent event{WindowEventKind::CloseRequested};
    dispatch_window_event(label, event);
    // Handlers can veto through prevent_close; otherwise close sends them Destroyed as a second
    // event. An unknown label reaches no handler, and the error from close is discarded.
    if (!event.prevent_close) (void)close(label);
  });
}

void VirtualShell::reopen() {
  post_impl([this] {
    std::function<void(RunEvent)> on_event;
    {
      std::lock_guard lock(queue_mutex_);
      on_event = on_event_;
    }
    if (on_event) on_event(RunEvent::Reopen);
  });
}

std::optional<VirtualWindow> VirtualShell::window(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<EmittedEvent> VirtualShell::emitted() {
  std::lock_guard lock(state_mutex_);
  return emitted_;
}

void VirtualShell::set_toolkit_processes(std::function<bool(std::string_view)> is_toolkit) {
  std::lock_guard lock(toolkit_mutex_);
  is_toolkit_ = std::move(is_toolkit);
}

bool VirtualShell::is_toolkit_process_impl(std::string_view command) const {
  std::lock_guard lock(toolkit_mutex_);
  // The predicate runs with toolkit_mutex_ held, so it must not call back into this method or
  // set_toolkit_processes. With none set, the answer is false.
  return is_toolkit_ && is_toolkit_(command);
}

void VirtualShell::set_primary_monitor(std::optional<Monitor> monitor) {
  {
    std::lock_guard lock(state_mutex_);
    monitor_ = monitor;
  }
  publish_monitor(monitor);
}

std::vector<std::string> VirtualShell::scripts(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<std::string>{} : it->second.scripts;
}

// A configured failure applies to each attempt to create that label until it is cleared by passing
// no error.
void VirtualShell::fail_window_creation(std::string label, std::optional<std::string> error) {
  std::lock_guard lock(state_mutex_);
  if (error) {
    window_creation_failures_.insert_or_assign(std::move(label), std::move(*error));
  } else {
    window_creation_failures_.erase(label);
  }
}

bool VirtualShell::running() {
  std::lock_guard lock(queue_mutex_);
  return running_;
}

bool VirtualShell::wait_until_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  // running_ is already true during setup, hence the additional setup_done_. A failed setup or
  // finished loop ends the wait early, and the last check then turns that into false.
  return queue_cv_.wait_for(lock, timeout, [&] { return (running_ && setup_done_) || ended_; }) &&
         running_;
}

std::uint64_t VirtualShell::posted() {
  std::lock_guard lock(queue_mutex_);
  return posted_;
}

bool VirtualShell::wait_until_ran(std::uint64_t ticket, std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  // The main thread cannot wait for a count that it raises itself, so it gets the present answer.
  // Inside the third task ran_ is still 2, so asking for ticket 3 gives false.
  if (is_main_thread()) return ran_ >= ticket;
  // The count is compared again after the wait because the loop may have ended with that task
  // discarded.
  return queue_cv_.wait_for(lock, timeout, [&] { return ended_ || ran_ >= ticket; }) &&
         ran_ >= ticket;
}

// The task is captured by reference, which relies on post_and_wait not returning before the task
// has finished.
void VirtualShell::run_sync(std::function<void()> task) {
  (void)post_and_wait<std::monostate>([&task]() -> Result<std::monostate> {
    task();
    return std::monostate{};
  });
}

}  // namespace quelvo::platform
