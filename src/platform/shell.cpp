/*
 * Turns calls made on any thread into backend calls on the loop's thread, and keeps a copy of what
 * the backend reports about its windows so that other threads can ask without waiting. A window
 * action passes its argument checks, runs or is queued, and then has the stored state of its
 * window read again. Page calls go the other way: permission check, lookup under the lock, then
 * the handler with the lock released. The mutex is not recursive, so backend code and page
 * handlers are called without it. The free functions at the top do the geometry, style and asset
 * work and hold no state.
 */
#include "platform/shell.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "log/log.h"

namespace quelvo::platform {
namespace {

constexpr std::string_view kTarget = "quelvo_app_lib::shell";

// Rejects just the empty label; whether a window of that name exists is left to the code that uses
// the label.
Status check_label(std::string_view label) {
  if (label.empty()) return fail("window label is empty");
  return {};
}

std::string not_found(std::string_view label) {
  return fmt::format("window \"{}\" not found", label);
}

// The text argument `key` of a page operation.
Result<std::string> text_arg(const Invocation& call, std::string_view key) {
  // Arguments that are absent, not an object, lack the key or hold another type all end in the
  // same error below; nothing is converted to text.
  if (call.args && call.args->is_object()) {
    auto it = call.args->find(std::string(key));
    if (it != call.args->end() && it->is_string()) return it->get<std::string>();
  }
  return fail(
      fmt::format("invalid args `{}` for command `{}`: expected a string", key, call.command));
}

void answer(const Invocation& call, const Status& st) {
  if (st) {
    call.resolve(nullptr);
  } else {
    call.reject(st.error());
  }
}

// The text of the exception being handled, for the log and the page.
std::string current_exception_text() {
  // Rethrowing needs an exception in flight, so this may be called only from inside a catch block;
  // elsewhere the bare throw would end the program.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

}  // namespace

std::string desktop_font_css(std::string_view family) {
  if (family.empty()) return {};
  std::string quoted = "\"";
  // Quotes and backslashes are escaped so that the name cannot end the CSS string early: A"B
  // becomes "A\"B". The cast to unsigned char matters where char is signed, since the bytes of
  // UTF-8 letters would otherwise be negative and be replaced by spaces.
  for (char c : family) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      quoted += ' ';  // no control character belongs in a family name
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return fmt::format(":root {{ --desktop-font: {}; }}", quoted);
}

std::optional<ServedAsset> serve_page_request(const PageContext& pages, std::string_view path) {
  // Tested before the folder and the table, so a file with the same path in either cannot take the
  // place of the live state. Without a state callback the script carries an empty object.
  if (path == kPageStateAsset) {
    return ServedAsset{std::string(kPageStateAsset),
                       page_state_script(pages.document_state ? pages.document_state() : "{}"),
                       std::string(mime_type_for(kPageStateAsset))};
  }
  // A folder replaces the table completely: a path it does not have is not looked up in the table
  // afterwards.
  if (pages.assets_dir) return serve_folder(*pages.assets_dir, path);
  if (!pages.assets) return std::nullopt;
  return serve(*pages.assets, path);
}

std::vector<PixelSpan> shape_spans(const std::vector<RoundedRect>& shape, Size bounds) {
  std::vector<PixelSpan> spans;
  // Only the window's own pixels are shaped: rows and columns outside it are never visited, so
  // the work is bounded by the window's size whatever the rectangles say.
  const double rows = std::isfinite(bounds.height) ? std::max(0.0, std::ceil(bounds.height)) : 0;
  // A fractional size rounds up, so a width of 99.5 gives 100 columns; a negative or non-finite
  // one gives 0 and therefore no spans.
  const double columns = std::isfinite(bounds.width) ? std::max(0.0, std::ceil(bounds.width)) : 0;
  for (const auto& [rect, radius] : shape) {
    if (!finite_rect(rect) || !std::isfinite(radius)) continue;
    const double left = rect.x, right = rect.x + rect.width;
    const double top = rect.y, bottom = rect.y + rect.height;
    // The radius is cut to half the shorter side so that opposite corners cannot overlap: a 40 by
    // 10 rectangle with radius 20 gets 5. A negative result becomes 0, which means square corners.
    const double r = std::max(0.0, std::min({radius, rect.width / 2, rect.height / 2}));
    // Rows whose centre lies inside the rectangle and the window.
    const double first = std::clamp(std::ceil(top - 0.5), 0.0, rows);
    // The range is half-open: top 0.5 and bottom 2.5 give rows 0 and 1, because the centre of row
    // 2 lies exactly on the bottom edge. Clamping comes before the conversion to int, so far-off
    // coordinates are first brought into the window's range.
    const double end = std::clamp(std::ceil(bottom - 0.5), 0.0, rows);
    for (int y = static_cast<int>(first); y < static_cast<int>(end); ++y) {
      const double cy = y + 0.5;
      // How far the row's centre lies into a corner's band, and the circle's inset there.
      const double into = std::max({0.0, top + r - cy, cy - (bottom - r)});
      // For a 10 by 10 rectangle at the origin with radius 5, row 0 has its centre at 0.5, so it
      // lies 4.5 into the band and the inset is 5 - sqrt(4.75), about 2.82. The span then runs
      // from 3 up to 7. The inner max keeps a rounding error from putting a negative number under
      // the root.
      const double inset = into > 0 ? r - std::sqrt(std::max(0.0, r * r - into * into)) : 0;
      // Pixels whose centre lies between the two edges, within the window.
      const double x0 = std::clamp(std::ceil(left + inset - 0.5), 0.0, columns);
      const double x1 = std::clamp(std::ceil(right - inset - 0.5), 0.0, columns);
      // Rows that are too narrow to cover a pixel centre, or lie beside the window, leave no span
      // at all.
      if (x1 > x0) spans.push_back({y, static_cast<int>(x0), static_cast<int>(x1)});
    }
  }
  return spans;
}

// The sums are tested as well because two finite numbers can add up to infinity, as 1e308 + 1e308
// does.
bool finite_rect(const WindowRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height) && std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height);
}

WindowRect clip_rect(const WindowRect& r, Size bounds) {
  if (!finite_rect(r)) return {};
  const double x0 = std::clamp(r.x, 0.0, std::max(0.0, bounds.width));
  const double y0 = std::clamp(r.y, 0.0, std::max(0.0, bounds.height));
  // The far edge is clamped from x0 upwards, so the width cannot become negative. With a window
  // 100 wide, x -10 and width 30 give 0 to 20, while x 150 gives an empty rectangle at 100.
  const double x1 = std::clamp(r.x + r.width, x0, std::max(0.0, bounds.width));
  const double y1 = std::clamp(r.y + r.height, y0, std::max(0.0, bounds.height));
  return {x0, y0, x1 - x0, y1 - y0};
}

// The creating thread counts as the main thread until run or a backend sets another. The built-in
// operations are added without the lock, which works because no other thread can know the object
// during construction.
Shell::Shell() : main_thread_(std::this_thread::get_id()) {
  add_builtin_operations();
}

// Does nothing unless thread checks are compiled in, so code must not rely on it to stop a wrong
// call in other builds.
void Shell::assert_main_thread(const char* function) const {
#if QUELVO_THREAD_CHECKS
  if (!is_main_thread()) {
    std::fprintf(stderr, "thread check failed: Shell::%s ran off the main thread\n", function);
    std::fflush(stderr);
    std::abort();
  }
#else
  (void)function;
#endif
}

Result<InstanceRole> Shell::claim_single_instance(std::string_view identifier) {
  return claim_single_instance_impl(identifier);
}

// Default for a backend that does not override it: every process is told that it is the primary
// one.
Result<InstanceRole> Shell::claim_single_instance_impl(std::string_view) {
  return InstanceRole::Primary;
}

Result<int> Shell::run(std::function<Status()> setup, std::function<void(RunEvent)> on_event) {
  // Must come before run_impl: setup and the posted closures rely on is_main_thread to choose
  // between running directly and posting.
  main_thread_.store(std::this_thread::get_id());
  return run_impl(std::move(setup), std::move(on_event));
}

void Shell::post(std::function<void()> task) {
  // An empty closure is dropped here, since calling it on the loop would throw.
  if (task) post_impl(std::move(task));
}

void Shell::request_exit(int code) {
  request_exit_impl(code);
}

void Shell::set_page_context(PageContext context) {
  // The context is not guarded by the mutex, so it has to be in place before pages start to call.
  // The hook follows the assignment so that a backend reading page_context() in it sees the new
  // values.
  page_context_ = std::move(context);
  page_context_changed_impl();
}

// The returned status means different things by thread: on the main thread it is the action's own
// result, elsewhere success says only that the action was queued.
Status Shell::act(std::string_view what, std::string_view label, std::function<Status()> action) {
  TRY(check_label(label));
  if (is_main_thread()) {
    auto st = action();
    // Refreshed after a failure too, because a failed action may still have changed the window or
    // found it gone.
    refresh(label);
    return st;
  }
  // The views are copied into strings because the closure runs after the caller has returned and
  // its text may be gone.
  post([this, what = std::string(what), label = std::string(label), action = std::move(action)] {
    auto st = action();
    refresh(label);
    if (!st) log::warn(kTarget, "{} of window \"{}\" failed: {}", what, label, st.error());
  });
  return {};
}

void Shell::refresh(std::string_view label) {
  // Asked before the lock is taken: a backend that called publish_window from here would otherwise
  // deadlock.
  auto state = window_state_impl(label);
  std::lock_guard lock(mutex_);
  if (state) {
    windows_.insert_or_assign(std::string(label), *state);
  } else if (auto it = windows_.find(label); it != windows_.end()) {
    windows_.erase(it);
    // Listener counts go with the window, so a later window with the same label does not inherit
    // them and receive events its page never asked for.
    if (auto l = listeners_.find(label); l != listeners_.end()) listeners_.erase(l);
  }
}

// Same bookkeeping as refresh, but with the state handed in by the backend instead of asked for;
// no state removes the window and its listeners.
void Shell::publish_window(std::string_view label, std::optional<WindowState> state) {
  std::lock_guard lock(mutex_);
  if (state) {
    windows_.insert_or_assign(std::string(label), *state);
  } else if (auto it = windows_.find(label); it != windows_.end()) {
    windows_.erase(it);
    if (auto l = listeners_.find(label); l != listeners_.end()) listeners_.erase(l);
  }
}

void Shell::publish_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

void Shell::set_default_window_icon(WindowIcon icon) {
  std::lock_guard lock(mutex_);
  default_icon_ = icon;
}

Status Shell::create_window(const WindowDesc& given) {
  TRY(check_label(given.label));
  WindowDesc desc = given;
  {
    std::lock_guard lock(mutex_);
    // The default icon is copied into the description now, so changing the default later does not
    // affect this window.
    if (!desc.icon) desc.icon = default_icon_;
    if (windows_.contains(desc.label)) {
      return fail(fmt::format("a window with label \"{}\" already exists", desc.label));
    }
    // Known at once, so that a second creation of the label is refused while this one runs.
    windows_.emplace(desc.label,
                     WindowState{desc.visible, desc.position.value_or(Position{}), desc.size});
  }
  // The description is captured by value, as the closure may run on another thread. The lock is
  // not held while the backend creates the window.
  auto create = [this, desc] {
    auto st = create_window_impl(desc);
    if (!st) {
      std::lock_guard lock(mutex_);
      // Takes back the entry reserved above, so that the label can be used again after a failure.
      windows_.erase(desc.label);
      return st;
    }
    // Replaces the requested position and size with what the backend reports.
    refresh(desc.label);
    return st;
  };
  if (is_main_thread()) return create();
  // The caller learns the outcome, so a failure reaches it instead of only the log.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The flag tells a dropped closure from one that ran and failed. In the second case the closure
  // has already removed the entry, and removing it again here could delete one that another thread
  // has reserved for the same label since.
  auto created = post_and_wait<std::monostate>([create, ran]() -> Result<std::monostate> {
    ran->store(true);
    TRY(create());
    return std::monostate{};
  });
  if (created) return {};
  if (!ran->load()) {
    // The loop ended before the creation ran: the window does not exist.
    std::lock_guard lock(mutex_);
    windows_.erase(desc.label);
  }
  return fail(created.error());
}

// Also true while a window is still being created, because its label is reserved before the
// backend runs.
bool Shell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

// This and the following actions hand act a closure with its own copy of the label. An unknown
// label is not refused here; the backend's method decides what happens.
Status Shell::show(std::string_view label) {
  return act("show", label, [this, l = std::string(label)] { return show_impl(l); });
}
Status Shell::prepare(std::string_view label) {
  return act("prepare", label, [this, l = std::string(label)] { return prepare_impl(l); });
}
Status Shell::hide(std::string_view label) {
  return act("hide", label, [this, l = std::string(label)] { return hide_impl(l); });
}
Status Shell::focus(std::string_view label) {
  return act("focus", label, [this, l = std::string(label)] { return focus_impl(l); });
}
Status Shell::unminimize(std::string_view label) {
  return act("unminimize", label, [this, l = std::string(label)] { return unminimize_impl(l); });
}
Status Shell::close(std::string_view label) {
  return act("close", label, [this, l = std::string(label)] { return close_impl(l); });
}
Status Shell::set_size(std::string_view label, Size size) {
  // Checked before posting, so the caller gets the error directly on any thread. Zero is accepted.
  if (size.width < 0 || size.height < 0) return fail("window size must not be negative");
  return act("resize", label,
             [this, l = std::string(label), size] { return set_size_impl(l, size); });
}
Status Shell::set_position(std::string_view label, Position position) {
  return act("move", label,
             [this, l = std::string(label), position] { return set_position_impl(l, position); });
}
Status Shell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return act("ignore-cursor-events", label, [this, l = std::string(label), ignore] {
    return set_ignore_cursor_events_impl(l, ignore);
  });
}
Status Shell::set_input_region(std::string_view label, std::vector<WindowRect> rects) {
  // One bad rectangle refuses the whole list, and the region in force stays as it was. An empty
  // list passes.
  for (const auto& r : rects) {
    if (!finite_rect(r)) return fail("an input region's rectangles must have finite numbers");
  }
  return act("input-region", label, [this, l = std::string(label), rects = std::move(rects)] {
    return set_input_region_impl(l, rects);
  });
}

Status Shell::set_shape(std::string_view label, std::vector<RoundedRect> shape) {
  for (const auto& r : shape) {
    if (!finite_rect(r.rect) || !std::isfinite(r.radius)) {
      return fail("a shape's rectangles must have finite numbers");
    }
    // Zero sizes are accepted, and so is a radius larger than half a side, which shape_spans cuts
    // down.
    if (!(r.rect.width >= 0 && r.rect.height >= 0 && r.radius >= 0)) {
      return fail("a shape's rectangles must not have a negative size or radius");
    }
  }
  return act("shape", label, [this, l = std::string(label), shape = std::move(shape)] {
    return set_shape_impl(l, shape);
  });
}

Status Shell::start_dragging(std::string_view label) {
  return act("drag", label, [this, l = std::string(label)] { return start_dragging_impl(l); });
}
Status Shell::toggle_maximize(std::string_view label) {
  return act("maximise toggle", label,
             [this, l = std::string(label)] { return toggle_maximize_impl(l); });
}
Status Shell::set_window_buttons_dimmed(std::string_view label, bool dimmed) {
  return act("window buttons' dimming", label, [this, l = std::string(label), dimmed] {
    return set_window_buttons_dimmed_impl(l, dimmed);
  });
}

// Reads the stored state even on the main thread. An unknown label is an error, not false, so
// callers can tell a hidden window from a missing one.
Result<bool> Shell::is_visible(std::string_view label) {
  TRY(check_label(label));
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(not_found(label));
  return it->second.visible;
}
Result<Position> Shell::outer_position(std::string_view label) {
  TRY(check_label(label));
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(not_found(label));
  return it->second.position;
}
Result<Size> Shell::outer_size(std::string_view label) {
  TRY(check_label(label));
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(not_found(label));
  return it->second.size;
}

void Shell::on_window_event(std::string_view label, WindowEventHandler handler) {
  // There is no status to return, so an empty label or handler is ignored silently.
  if (label.empty() || !handler) return;
  if (is_main_thread()) {
    on_window_event_impl(label, std::move(handler));
    return;
  }
  post([this, l = std::string(label), handler = std::move(handler)] {
    on_window_event_impl(l, handler);
  });
}

void Shell::emit(std::string_view event, const util::Json& payload) {
  if (event.empty()) return;
  if (!is_main_thread()) {
    // Posts a call to itself with copies of the name and the payload; the second pass is on the
    // main thread and goes on below.
    post([this, e = std::string(event), payload] { emit(e, payload); });
    return;
  }
  // The backend hears of every event, including those no page listens to.
  emit_impl(event, payload);
  auto labels = listening_windows(event);
  if (labels.empty()) return;
  auto script = dispatch_script(event, payload);
  // The labels are copies, so no lock is held while scripts run. A window whose script fails does
  // not keep the others from getting the event.
  for (const auto& label : labels) (void)eval_impl(label, script);
}

Status Shell::eval(std::string_view label, std::string_view script) {
  return act("script", label,
             [this, l = std::string(label), s = std::string(script)] { return eval_impl(l, s); });
}

// Does not go through act: the label is not checked here, the window state is not refreshed, and
// errors arrive through the callback, not as a return value.
void Shell::evaluate(std::string_view label, std::string_view script, EvaluateDone done) {
  if (!is_main_thread()) {
    post([this, l = std::string(label), s = std::string(script), done = std::move(done)] {
      evaluate_impl(l, s, done);
    });
    return;
  }
  evaluate_impl(label, script, std::move(done));
}

void Shell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void Shell::add_operation(std::string key, OperationHandler handler) {
  std::lock_guard lock(mutex_);
  // A key that exists already is replaced, built-in operations included.
  operations_.insert_or_assign(std::move(key), std::move(handler));
}

std::optional<Monitor> Shell::primary_monitor() {
  // On the main thread the backend is asked afresh; other threads get the last published value,
  // which may be none. Publishing takes the lock itself, so it has to finish before the lock
  // below.
  if (is_main_thread()) publish_monitor(primary_monitor_impl());
  std::lock_guard lock(mutex_);
  return monitor_;
}

void Shell::handle_page_call(Invocation call, bool local) {
  assert_main_thread(__func__);
  // An operation or a command body that throws must not take the program with it: the call is
  // rejected and the failure logged. (A call answered before it threw keeps that answer: the
  // page's reply channel takes only the first.)
  auto reject_call = call.reject;
  // The command and the reject callback are copied first because the call is moved into the route,
  // and the catch block still needs both.
  auto command = call.command;
  auto route = [this](Invocation call, bool local) {
    if (is_page_operation(call.command)) {
      // The permission check precedes the lookup, so a page without the grant gets the same kind
      // of refusal whether or not the operation exists.
      if (auto st = page_context_.capabilities.check(call.command, call.window_label, local); !st) {
        call.reject(st.error());
        return;
      }
      OperationHandler operation;
      {
        std::lock_guard lock(mutex_);
        if (auto it = operations_.find(call.command); it != operations_.end()) {
          // Copied out so that it runs after the lock is released; the listen operation takes the
          // same mutex and would deadlock otherwise.
          operation = it->second;
        }
      }
      if (!operation) {
        call.reject(fmt::format("Command {} not found", call.command));
        return;
      }
      operation(call);
      return;
    }
    // The program's own commands are not in the grant tables, but only the own pages reach them.
    if (!local) {
      call.reject(Capabilities::not_allowed(call.command));
      return;
    }
    CommandHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    // The handler may take the invocation over (asynchronous commands), so the not-found answer
    // keeps its own copy.
    auto reject = call.reject;
    auto name = call.command;
    if (!handler || !handler(call)) reject(fmt::format("Command {} not found", name));
  };
  try {
    route(std::move(call), local);
  } catch (...) {
    auto what = current_exception_text();
    log::error(kTarget, "The page call {} failed: {}", command, what);
    // The callback may be empty, and calling it then would throw out of this handler.
    if (reject_call) reject_call(fmt::format("Command {} failed: {}", command, what));
  }
}

// Drops all counts of the label but keeps the window itself. The new page starts from zero and has
// to register its listeners again.
void Shell::page_reset(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = listeners_.find(label); it != listeners_.end()) listeners_.erase(it);
}

std::vector<std::string> Shell::listening_windows(std::string_view event) {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& [label, events] : listeners_) {
    if (auto it = events.find(event); it != events.end() && it->second > 0) out.push_back(label);
  }
  return out;
}

std::string Shell::dispatch_script(std::string_view event, const util::Json& payload) {
  // The leading test makes the script do nothing in a page without the page API. The name is
  // written as JSON, which quotes and escapes it: event ready with a null payload gives
  // dispatch("ready",null).
  return fmt::format("window.__QUELVO_INTERNALS__&&window.__QUELVO_INTERNALS__.dispatch({},{})",
                     util::dump_compact(util::Json(std::string(event))),
                     util::dump_compact(payload));
}

void Shell::add_builtin_operations() {
  auto info = [this](std::string PageContext::*field) {
    // The field is read at call time through a member pointer. The operations are registered in
    // the constructor, before the context is set, so copying the value there would capture an
    // empty string.
    return [this, field](Invocation& call) { call.resolve(page_context_.*field); };
  };
  operations_.emplace("app|name", info(&PageContext::name));
  operations_.emplace("app|version", info(&PageContext::version));
  operations_.emplace("app|identifier", info(&PageContext::identifier));
  operations_.emplace("event|listen", [this](Invocation& call) {
    auto event = text_arg(call, "event");
    if (!event) return call.reject(event.error());
    std::lock_guard lock(mutex_);
    // Counts listeners per window and event name: after two listens and one unlisten the count is
    // 1 and events still arrive.
    ++listeners_[call.window_label][*event];
    call.resolve(nullptr);
  });
  operations_.emplace("event|unlisten", [this](Invocation& call) {
    auto event = text_arg(call, "event");
    if (!event) return call.reject(event.error());
    std::lock_guard lock(mutex_);
    if (auto w = listeners_.find(call.window_label); w != listeners_.end()) {
      // The entry goes once its count reaches zero. Unlistening something that was never
      // registered still succeeds.
      if (auto e = w->second.find(*event); e != w->second.end() && --e->second <= 0) {
        w->second.erase(e);
      }
    }
    call.resolve(nullptr);
  });
  operations_.emplace("window|show", [this](Invocation& call) {
    // A page showing its own window that is already on screen changes nothing: presenting it
    // again would take the focus from the application the user has switched to since.
    if (auto visible = is_visible(call.window_label); visible && *visible) {
      return answer(call, Status{});
    }
    answer(call, show(call.window_label));
  });
  // The window operations act on the label that came with the call, not on one from the arguments,
  // so a page reaches only its own window through them.
  operations_.emplace("window|start_dragging", [this](Invocation& call) {
    answer(call, start_dragging(call.window_label));
  });
  operations_.emplace("window|toggle_maximize", [this](Invocation& call) {
    answer(call, toggle_maximize(call.window_label));
  });
  operations_.emplace("window|set_buttons_dimmed", [this](Invocation& call) {
    // Kept optional so that a missing or non-boolean argument is rejected and not taken for false.
    std::optional<bool> dimmed;
    if (call.args && call.args->is_object()) {
      auto it = call.args->find("dimmed");
      if (it != call.args->end() && it->is_boolean()) dimmed = it->get<bool>();
    }
    if (!dimmed) {
      return call.reject(
          fmt::format("invalid args `dimmed` for command `{}`: expected a boolean", call.command));
    }
    answer(call, set_window_buttons_dimmed(call.window_label, *dimmed));
  });
}

}  // namespace quelvo::platform
