#include "overlay/click_capture.h"

#include <cstdlib>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "log/repeats.h"
#include "overlay/result_panel.h"
#include "util/clock.h"
#include "util/thread.h"

namespace quelvo::overlay {
namespace {

using platform::TapVerdict;

constexpr std::string_view kTapFailedText =
    "Failed to create overlay close click listener. Close button clicks will fall back to the "
    "webview path.";

bool is_visible(platform::Platform& p, std::string_view label) {
  auto v = p.shell->is_visible(label);
  return v && *v;
}

bool is_disabled_notice(std::uint32_t type) {
  return type == platform::kEventTapDisabledByTimeout ||
         type == platform::kEventTapDisabledByUserInput;
}

double valid_scale(double s) {
  return std::isfinite(s) && s > 0 ? s : 1.0;
}

double monitor_scale(platform::Platform& p) {
  auto m = p.shell->primary_monitor();
  return m ? valid_scale(m->scale_factor) : 1.0;
}

// The shell answers window positions and sizes in logical points; like the pointer, they are
// turned into physical pixels with the primary monitor's scale factor.
std::optional<platform::Position> window_origin_in_pixels(platform::Platform& p,
                                                          std::string_view label) {
  auto origin = p.shell->outer_position(label);
  if (!origin) return std::nullopt;
  double s = monitor_scale(p);
  return platform::Position{origin->x * s, origin->y * s};
}

// The button's rectangle on the screen (physical pixels), grown by `margin` CSS pixels on every
// side; none when the button is not there to be hit.
std::optional<platform::Rect> button_rect(platform::Platform& p, std::string_view label,
                                          const ButtonMetrics& m, double margin) {
  if (!(m.width > 0 && m.height > 0 && m.visible)) return std::nullopt;
  auto origin = window_origin_in_pixels(p, label);
  if (!origin) return std::nullopt;
  double s = valid_scale(m.scale_factor);
  double grow = margin * s;
  return platform::Rect{origin->x + m.left * s - grow, origin->y + m.top * s - grow,
                        m.width * s + 2 * grow, m.height * s + 2 * grow};
}

bool inside(const platform::Rect& r, double x, double y) {
  return r.x <= x && x <= r.x + r.width && r.y <= y && y <= r.y + r.height;
}

// Whether a running tap sees presses that it cannot keep from the window under the pointer: the
// panels then take the clicks on their buttons themselves, through an input region.
bool tap_only_observes(platform::Platform& p) {
  return OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load() && p.mouse_tap && !p.mouse_tap->swallows();
}

// A rectangle of the page (CSS pixels at `scale_factor` device pixels each) in logical pixels of
// its window.
platform::WindowRect page_to_window(platform::Platform& p, double scale_factor, double left,
                                    double top, double width, double height) {
  double s = valid_scale(scale_factor) / monitor_scale(p);
  return {left * s, top * s, width * s, height * s};
}

// The panel's visible buttons, in logical pixels of its window.
std::vector<platform::WindowRect> button_region(platform::Platform& p,
                                                std::initializer_list<ButtonMetrics> buttons) {
  std::vector<platform::WindowRect> rects;
  for (const auto& m : buttons) {
    if (!(m.width > 0 && m.height > 0 && m.visible)) continue;
    auto rect = page_to_window(p, m.scale_factor, m.left, m.top, m.width, m.height);
    if (platform::finite_rect(rect)) rects.push_back(rect);
  }
  return rects;
}

std::vector<platform::RoundedRect> pill_shape(platform::Platform& p, const PillMetrics& pill) {
  if (!(pill.width > 0 && pill.height > 0)) return {};
  auto rect = page_to_window(p, pill.scale_factor, pill.left, pill.top, pill.width, pill.height);
  double radius = std::max(0.0, pill.radius) * rect.width / pill.width;
  // Numbers so large that the window's pixels overflow them: nothing of such a pill is shown.
  if (!platform::finite_rect(rect) || !std::isfinite(radius)) return {};
  return {{rect, radius}};
}

void set_button_region(platform::Platform& p, std::string_view label, bool shown,
                       std::initializer_list<ButtonMetrics> buttons) {
  if (!p.shell->has_window(label)) return;
  (void)p.shell->set_input_region(label, shown && tap_only_observes(p)
                                             ? button_region(p, buttons)
                                             : std::vector<platform::WindowRect>{});
}

// Each start of the hover loop has its own generation, so a chain left from an earlier start
// ends instead of running beside the new one. The mutex orders each tick's window changes with
// the start of the next loop: a loop's last changes always reach the window before the first
// ones of the loop that replaced it.
std::mutex g_hover_mutex;
std::uint64_t g_hover_generation = 0;  // guarded by g_hover_mutex

struct HoverState {
  bool hovering = false;
  bool ignoring = true;  // what the overlay was last told about cursor events
};

// What every hover loop leaves behind when it ends, whether it hovered or not: the overlay lets
// every click through, the close button is hidden and the input region is empty.
void end_hover(platform::Platform& p) {
  auto& shell = *p.shell;
  if (!shell.has_window(kOverlayLabel)) return;
  (void)shell.set_ignore_cursor_events(kOverlayLabel, true);
  (void)shell.eval(kOverlayLabel, "showCloseButton(false)");
  update_overlay_input_region(p, false);
}

void hover_tick(const PlatformRef& p, std::uint64_t generation,
                const std::shared_ptr<HoverState>& st) {
  std::lock_guard lock(g_hover_mutex);
  // A loop that a newer start replaced was ended by that start.
  if (g_hover_generation != generation) return;
  auto& shell = *p->shell;
  if (!HOVER_POLLING_ACTIVE.load()) {
    end_hover(*p);
    return;
  }
  sync_overlay_to_mouse_screen(*p);
  bool hovering = false;
  if (CLOSE_BUTTON_ARMED.load() || mouse_moved_since_overlay_show(*p)) {
    CLOSE_BUTTON_ARMED.store(true);
    hovering = check_mouse_over_overlay(*p);
  }
  // While the tap runs, clicks keep passing through the hovered overlay and the tap catches the
  // close button; while none runs, the hovered overlay takes mouse events for its page.
  bool ignoring = !hovering || OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load();
  if (shell.has_window(kOverlayLabel)) {
    if (ignoring != st->ignoring || hovering != st->hovering) {
      (void)shell.set_ignore_cursor_events(kOverlayLabel, ignoring);
    }
    if (hovering != st->hovering) {
      (void)shell.eval(kOverlayLabel,
                       hovering ? "showCloseButton(true)" : "showCloseButton(false)");
    }
    if (hovering || hovering != st->hovering) update_overlay_input_region(*p, hovering);
  }
  st->hovering = hovering;
  st->ignoring = ignoring;
  util::clock().post_delayed(kHoverInterval,
                             [p, generation, st] { hover_tick(p, generation, st); });
}

// The result panel takes mouse events exactly while no tap catches its buttons.
void set_result_panel_click_through(platform::Platform& p, bool through) {
  if (RESULT_SHOWING.load() && p.shell->has_window(kResultLabel)) {
    (void)p.shell->set_ignore_cursor_events(kResultLabel, through);
  }
  update_result_input_region(p);
}

}  // namespace

void store_button_metrics(util::Mutex<ButtonMetrics>& slot, ButtonMetrics metrics) {
  metrics.scale_factor = valid_scale(metrics.scale_factor);
  slot.set(metrics);
}

void store_pill_metrics(platform::Platform& p, util::Mutex<PillMetrics>& slot, PillMetrics pill) {
  pill.scale_factor = valid_scale(pill.scale_factor);
  slot.set(pill);
  if (&slot == &OVERLAY_PILL_METRICS) {
    update_overlay_shape(p);
  } else {
    update_result_shape(p);
  }
}

void update_overlay_shape(platform::Platform& p) {
  if (!p.shell->has_window(kOverlayLabel)) return;
  if (OVERLAY_SHAPE_HELD.load()) {
    (void)p.shell->set_shape(kOverlayLabel, {});
    return;
  }
  auto shape = pill_shape(p, OVERLAY_PILL_METRICS.get());
  if (auto m = OVERLAY_CLOSE_BUTTON_METRICS.get(); m.visible && m.width > 0 && m.height > 0) {
    // The button is a circle.
    auto rect = page_to_window(p, m.scale_factor, m.left, m.top, m.width, m.height);
    if (platform::finite_rect(rect)) shape.push_back({rect, std::min(rect.width, rect.height) / 2});
  }
  (void)p.shell->set_shape(kOverlayLabel, std::move(shape));
}

std::optional<double> overlay_pill_width(platform::Platform& p) {
  auto pill = OVERLAY_PILL_METRICS.get();
  if (!(pill.width > 0)) return std::nullopt;
  double width = page_to_window(p, pill.scale_factor, 0, 0, pill.width, 0).width;
  if (!std::isfinite(width)) return std::nullopt;
  return width;
}

double overlay_window_pixels_per_page_pixel(platform::Platform& p) {
  return page_to_window(p, OVERLAY_PILL_METRICS.get().scale_factor, 0, 0, 1, 0).width;
}

void update_result_shape(platform::Platform& p) {
  if (!p.shell->has_window(kResultLabel)) return;
  if (RESULT_SHAPE_HELD.load()) {
    (void)p.shell->set_shape(kResultLabel, {});
    return;
  }
  (void)p.shell->set_shape(kResultLabel, pill_shape(p, RESULT_PILL_METRICS.get()));
}

void update_result_input_region(platform::Platform& p) {
  set_button_region(p, kResultLabel, RESULT_SHOWING.load(),
                    {RESULT_COPY_BUTTON_METRICS.get(), RESULT_CLOSE_BUTTON_METRICS.get()});
}

void update_overlay_input_region(platform::Platform& p, bool close_button_shown) {
  set_button_region(p, kOverlayLabel, close_button_shown && OVERLAY_DISMISSIBLE.load(),
                    {OVERLAY_CLOSE_BUTTON_METRICS.get()});
}

void start_hover_polling(const PlatformRef& p, bool was_active) {
  if (was_active) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(g_hover_mutex);
    // The loop of an earlier start that has not seen its end yet ends here, with its clean-up.
    end_hover(*p);
    generation = ++g_hover_generation;
  }
  auto st = std::make_shared<HoverState>();
  util::clock().post_delayed(util::Duration::zero(),
                             [p, generation, st] { hover_tick(p, generation, st); });
}

bool mouse_moved_since_overlay_show(platform::Platform& p) {
  auto now = pointer_in_pixels(p);
  if (!now) return false;
  auto shown = OVERLAY_SHOW_MOUSE_POS.get();
  if (!shown) return true;
  return std::max(std::abs(now->x - shown->x), std::abs(now->y - shown->y)) > kArmDistance;
}

bool check_mouse_over_overlay(platform::Platform& p) {
  auto origin = window_origin_in_pixels(p, kOverlayLabel);
  auto size = p.shell->outer_size(kOverlayLabel);
  auto m = pointer_in_pixels(p);
  if (!origin || !size || !m) return false;
  double s = monitor_scale(p);
  return inside(platform::Rect{origin->x, origin->y, size->width * s, size->height * s}, m->x,
                m->y);
}

bool should_capture_overlay_close_click(platform::Platform& p, double x, double y) {
  if (!OVERLAY_DISMISSIBLE.load() || !CLOSE_BUTTON_ARMED.load()) return false;
  if (!is_visible(p, kOverlayLabel)) return false;
  auto r = button_rect(p, kOverlayLabel, OVERLAY_CLOSE_BUTTON_METRICS.get(), 0);
  return r && inside(*r, x, y);
}

bool should_capture_result_overlay_button_click(platform::Platform& p, double x, double y,
                                                util::Mutex<ButtonMetrics>& metrics) {
  if (!RESULT_SHOWING.load() || !is_visible(p, kResultLabel)) return false;
  auto r = button_rect(p, kResultLabel, metrics.get(), kResultButtonMargin);
  return r && inside(*r, x, y);
}

TapVerdict handle_click_event(platform::Platform& p, const platform::MouseEvent& event,
                              ClickChannel& channel) {
  if (event.type == platform::kEventLeftMouseUp) {
    return OVERLAY_CLOSE_CLICK_SUPPRESS_MOUSE_UP.exchange(false) ? TapVerdict::Swallow
                                                                 : TapVerdict::Pass;
  }
  if (event.type != platform::kEventLeftMouseDown) return TapVerdict::Pass;
  // The panel itself takes a press on one of its buttons: acting on it here as well would act
  // twice.
  if (p.mouse_tap && !p.mouse_tap->swallows()) return TapVerdict::Pass;
  double scale = monitor_scale(p);
  double x = event.location.x * scale, y = event.location.y * scale;
  auto capture = [&](OverlayCloseTarget target) {
    OVERLAY_CLOSE_CLICK_SUPPRESS_MOUSE_UP.store(true);
    (void)channel.try_send(target);  // a full channel drops the target; the press is still taken
    return TapVerdict::Swallow;
  };
  if (should_capture_overlay_close_click(p, x, y)) return capture(OverlayCloseTarget::OverlayClose);
  if (should_capture_result_overlay_button_click(p, x, y, RESULT_CLOSE_BUTTON_METRICS)) {
    log::info(kTarget, "Captured result overlay close click");
    return capture(OverlayCloseTarget::ResultClose);
  }
  if (should_capture_result_overlay_button_click(p, x, y, RESULT_COPY_BUTTON_METRICS)) {
    log::info(kTarget, "Captured result overlay copy click");
    return capture(OverlayCloseTarget::ResultCopy);
  }
  return TapVerdict::Pass;
}

struct ClickListener::Shared {
  PlatformRef p;
  // Held on their own: a caller's platform handle may not own the platform, and the tap thread
  // must never be left inside a tap that is gone.
  std::shared_ptr<platform::MouseTap> tap_facility;
  std::shared_ptr<platform::Shell> shell;
  std::function<void()> dismiss_overlay;
  ClickChannel channel{kClickChannelCapacity};
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  bool retry_due = false;
  bool tap_done = false;
  std::thread tap, receiver;

  void run_tap() {
    util::set_thread_name("overlay-click-tap");
    // A tap that cannot be set up fails again at every retry: the failure is logged once, then
    // counted, and logged afresh after a tap that ran.
    log::RepeatGate failures;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.store(true);
      auto ran = tap_facility->run(
          [this](const platform::MouseEvent& e) {
            if (is_disabled_notice(e.type)) {
              log::warn(kTarget, "Overlay close click listener was disabled; enabling it again");
              tap_facility->enable();
              return TapVerdict::Pass;
            }
            return handle_click_event(*p, e, channel);
          },
          [this, &failures] {
            failures = {};
            log::info(kTarget, "Overlay close click listener installed");
            if (!tap_facility->swallows()) {
              log::info(kTarget,
                        "The click listener only observes: the panels take the clicks on their "
                        "buttons themselves");
            }
            set_result_panel_click_through(*p, true);
          });
      OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.store(false);
      set_result_panel_click_through(*p, false);
      if (!ran) {
        if (auto line = failures.admit(kTapFailedText)) log::error(kTarget, "{}", *line);
      } else {
        log::warn(kTarget, "Overlay close click listener run loop exited");
      }
      // Set up again after a pause on the clock service (virtual time in tests).
      std::unique_lock lock(mutex);
      if (stopping) break;
      retry_due = false;
      util::clock().post_delayed(kClickTapRetry, [weak = std::weak_ptr(self)] {
        if (auto s = weak.lock()) {
          std::lock_guard l(s->mutex);
          s->retry_due = true;
          s->cv.notify_all();
        }
      });
      cv.wait(lock, [&] { return stopping || retry_due; });
    }
    std::lock_guard lock(mutex);
    tap_done = true;
    cv.notify_all();
  }

  void run_receiver() {
    util::set_thread_name("overlay-click-rx");
    while (auto target = channel.recv()) {
      switch (*target) {
        case OverlayCloseTarget::OverlayClose:
          if (OVERLAY_DISMISSIBLE.load()) dismiss_overlay();
          break;
        case OverlayCloseTarget::ResultClose:
          if (RESULT_SHOWING.load()) dismiss_result_overlay(p);
          break;
        case OverlayCloseTarget::ResultCopy:
          if (RESULT_SHOWING.load()) copy_current_result_text(p);
          break;
      }
    }
  }

  std::weak_ptr<Shared> self;
};

ClickListener::ClickListener(PlatformRef p, std::function<void()> dismiss_overlay)
    : shared_(std::make_shared<Shared>()) {
  shared_->tap_facility = p->mouse_tap;
  shared_->shell = p->shell;
  shared_->p = std::move(p);
  shared_->dismiss_overlay = std::move(dismiss_overlay);
  shared_->self = shared_;
  shared_->receiver = std::thread([s = shared_.get()] { s->run_receiver(); });
  shared_->tap = std::thread([s = shared_.get()] { s->run_tap(); });
}

ClickListener::~ClickListener() {
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.cv.notify_all();
  }
  // The tap may be between two set-ups: stop it until its thread has seen the request.
  bool tap_ended = false;
  for (int i = 0; i < 1000 && !tap_ended; ++i) {
    s.tap_facility->stop();
    std::unique_lock lock(s.mutex);
    tap_ended = s.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return s.tap_done; });
  }
  s.channel.close();
  if (!tap_ended) {
    // A tap that does not end must not hold up its owner (the process's end among them): its
    // threads go on with the shared state, which is left to them.
    log::error(kTarget, "The overlay close click listener did not end within 10 s");
    s.tap.detach();
    s.receiver.detach();
    new std::shared_ptr<Shared>(shared_);
    return;
  }
  if (s.tap.joinable()) s.tap.join();
  if (s.receiver.joinable()) s.receiver.join();
  OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.store(false);
}

namespace {
// The process's own listener lives as long as the process; holding it here keeps it reachable,
// so the leak checker does not take it for lost memory.
std::atomic<ClickListener*> PROCESS_CLICK_LISTENER{nullptr};
}  // namespace

void ensure_overlay_close_click_listener(const PlatformRef& p,
                                         std::function<void()> dismiss_overlay) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  if (!p->mouse_tap) {
    log::error(kTarget, "{}", kTapFailedText);
    return;
  }
  PROCESS_CLICK_LISTENER.store(new ClickListener(p, std::move(dismiss_overlay)));
  // Its threads log and read the overlay's state: they end at the process's end before the
  // static objects they use are destroyed (the run loop is over then, so nothing waits on it).
  std::atexit([] { delete PROCESS_CLICK_LISTENER.exchange(nullptr); });
}

}  // namespace quelvo::overlay
