#include "overlay/overlay.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "app_identity/app_identity.h"
#include "context/context.h"
#include "log/log.h"
#include "overlay/click_capture.h"
#include "util/text.h"

namespace quelvo::overlay {
namespace {

using namespace std::chrono_literals;

// A show waits for the page to confirm the paint of its state before the window appears, at
// most kPaintWait: a page's first paint in a freshly mapped view takes longer than a frame or
// two on a loaded machine, and a window shown before it shows blank. No thread is held meanwhile:
// the step after the wait is kept here and runs on the main thread when the confirmation arrives or
// when the limit passes on the clock, whichever comes first. A newer waiting show replaces an older
// one, and "hidden" drops it.
constexpr auto kPaintWait = kOverlayPaintWait;
struct PaintWait {
  std::uint64_t token = 0;
  PlatformRef platform;
  std::function<void()> step;
};
util::Mutex<std::optional<PaintWait>> g_paint_wait;
// Moved by every applied state, so the step of a show that a later state overtook does nothing.
std::atomic<std::uint64_t> g_state_generation{0};

constexpr double kBottomGap = kOverlayHeight + 120;  // the panel's top edge above the bottom

// The window is as wide as its state's width, and wider where the pill needs it: a long label
// ("Translating into Portuguese (Brazil)") keeps this much room on both sides of the pill, for
// the pill's round ends and the close button at its corner.
constexpr double kPillMargin = 16;
constexpr int kRefits = 2;
// The width the window last had for a label, so that showing the same label again needs no
// second paint at a new width.
struct FittedWidth {
  std::string state;
  std::optional<std::string> label;
  double width = 0;
};
util::Mutex<std::optional<FittedWidth>> g_fitted_width;
// The width of the window as last shown; the overlay follows the mouse with it.
std::atomic<double> g_shown_width{kOverlayWidth};

// The page's call that shows a state, with the paint token it confirms.
std::string state_script(std::string_view state, const std::optional<std::string>& label,
                         std::uint64_t token) {
  return fmt::format("updateState({}, {}, {})", js_string_literal(state),
                     label ? js_string_literal(*label) : std::string("undefined"), token);
}

double state_width(std::string_view state) {
  return state == "no-model" ? kNoModelWidth : kOverlayWidth;
}

// The width the window starts with for a state and its label.
double initial_width(std::string_view state, const std::optional<std::string>& label) {
  auto fitted = g_fitted_width.get();
  if (fitted && fitted->state == state && fitted->label == label) return fitted->width;
  return state_width(state);
}

double widest_window(platform::Platform& p);

// The width that the page's pill needs, at least the state's own, at most the widest the screen
// allows.
double fitting_width(platform::Platform& p, std::string_view state) {
  double width = state_width(state);
  if (auto pill = overlay_pill_width(p))
    width = std::max(width, std::ceil(*pill + 2 * kPillMargin));
  return std::min(width, widest_window(p));
}

bool contains(const platform::Rect& f, const platform::Position& m) {
  return f.x <= m.x && m.x <= f.x + f.width && f.y <= m.y && m.y <= f.y + f.height;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_visible(platform::Platform& p, std::string_view label) {
  auto v = p.shell->is_visible(label);
  return v && *v;
}

// Runs `task` at once on the main thread, else posts it there.
void on_main_thread(const PlatformRef& p, std::function<void()> task) {
  if (p->shell->is_main_thread()) {
    task();
  } else {
    p->shell->post(std::move(task));
  }
}

// Ends the paint wait when `over` says so for its token; its step runs once.
template <typename F>
void end_paint_wait(F&& over) {
  std::optional<PaintWait> wait;
  {
    auto slot = g_paint_wait.lock();
    if (*slot && over((*slot)->token)) wait = std::exchange(*slot, std::nullopt);
  }
  if (wait) on_main_thread(wait->platform, std::move(wait->step));
}

void after_paint(const PlatformRef& p, std::uint64_t token, std::function<void()> step) {
  g_paint_wait.set(PaintWait{token, p, std::move(step)});
  util::clock().post_delayed(kPaintWait, [token] {
    end_paint_wait([token](std::uint64_t waiting) {
      if (waiting != token) return false;
      OVERLAY_PAINT_WAITS_RUN_OUT.fetch_add(1);
      return true;
    });
  });
}

// The widest the window may be: the work area of the screen under the mouse (else the main
// screen's, else the primary monitor's) less a margin on both sides; a longer label is cut.
double widest_window(platform::Platform& p) {
  std::optional<double> area;
  if (auto v = get_mouse_screen(p)) {
    area = v->width;
  } else if (auto main = p.workspace ? p.workspace->main_screen() : std::nullopt) {
    area = main->visible_frame.width;
  } else if (auto m = p.shell->primary_monitor(); m && m->scale_factor > 0) {
    area = m->size.width / m->scale_factor;
  }
  if (!area || !std::isfinite(*area)) return std::numeric_limits<double>::infinity();
  return std::max(kOverlayWidth, *area - 2 * kScreenMargin);
}

// Tells the page how wide its pill may be (in its own pixels), before a state is sent.
void send_pill_bound(platform::Platform& p, double widest) {
  if (!std::isfinite(widest)) return;
  const double pill = (widest - 2 * kPillMargin) / overlay_window_pixels_per_page_pixel(p);
  if (!std::isfinite(pill) || !(pill > 0)) return;
  (void)p.shell->eval(kOverlayLabel, fmt::format("setPillMaxWidth({})", std::floor(pill)));
}

void release_held_shape(platform::Platform& p);

// The token whose paint a held shape waits for (0: none is held), and the platform to release
// it on.
std::atomic<std::uint64_t> g_held_for{0};
util::Mutex<PlatformRef> g_held_platform;

void hold_shape_until_painted(const PlatformRef& p, std::uint64_t token) {
  const bool unpainted = LAST_PAINTED_OVERLAY_TOKEN.load() < token;
  if (unpainted) g_held_platform.set(p);
  g_held_for.store(unpainted ? token : 0);
  if (OVERLAY_SHAPE_HELD.exchange(unpainted) != unpainted) update_overlay_shape(*p);
  // A confirmation that came between the check and the hold releases it here.
  if (unpainted && LAST_PAINTED_OVERLAY_TOKEN.load() >= token) release_held_shape(*p);
}

void release_held_shape(platform::Platform& p) {
  if (!OVERLAY_SHAPE_HELD.exchange(false)) return;
  g_held_for.store(0);
  g_held_platform.set(nullptr);
  update_overlay_shape(p);
}

// Places the hidden window, of that width, for the state, then shows it.
void show_at_target(const PlatformRef& p, double width, bool dismissible) {
  auto& shell = *p->shell;
  auto pos = calc_overlay_position(*p, width);
  g_shown_width.store(width);
  (void)shell.set_size(kOverlayLabel, {width, kOverlayHeight});
  (void)shell.set_position(kOverlayLabel, pos);
  LAST_OVERLAY_TARGET_POS.set(pos);
  (void)shell.set_ignore_cursor_events(kOverlayLabel, true);
  if (dismissible) remember_previous_frontmost_app();
  show_overlay_window_without_activation(p, kOverlayLabel);
}

}  // namespace

std::optional<platform::Position> pointer_in_pixels(platform::Platform& p) {
  auto pointer = p.input ? p.input->pointer_location() : std::nullopt;
  if (!pointer) return std::nullopt;
  double scale = 1.0;
  if (auto m = p.shell->primary_monitor()) scale = m->scale_factor;
  return platform::Position{pointer->x * scale, pointer->y * scale};
}

namespace {

// The end of every shown state: whether it can be dismissed, and the close button.
void finish_overlay_state(const PlatformRef& p, bool dismissible) {
  auto& shell = *p->shell;
  OVERLAY_DISMISSIBLE.store(dismissible);
  if (dismissible) {
    CLOSE_BUTTON_ARMED.store(false);
    OVERLAY_SHOW_MOUSE_POS.set(pointer_in_pixels(*p));
    (void)shell.set_ignore_cursor_events(kOverlayLabel, true);
    (void)shell.eval(kOverlayLabel, "showCloseButton(false)");
    start_hover_polling(p, HOVER_POLLING_ACTIVE.exchange(true));
  } else {
    HOVER_POLLING_ACTIVE.store(false);
    (void)shell.set_ignore_cursor_events(kOverlayLabel, true);
    (void)shell.eval(kOverlayLabel, "showCloseButton(false)");
  }
}

void refit_after_paint(const PlatformRef& p, std::uint64_t token, std::string state,
                       std::optional<std::string> label, std::uint64_t generation);

// Once the page has painted the state at `width` (or the wait's limit passed), shows the window.
// When the pill turns out to need another width, the window takes it first and waits once more
// for the page to paint at that width, at most `refits` times (a wait that ran out may have seen
// the pill of the state before).
void await_paint_then_show(const PlatformRef& p, std::uint64_t token, std::string state,
                           std::optional<std::string> label, double width, bool dismissible,
                           std::uint64_t generation, int refits) {
  after_paint(p, token, [=] {
    if (g_state_generation.load() != generation) return;
    const double fit = fitting_width(*p, state);
    g_fitted_width.set(FittedWidth{state, label, fit});
    if (refits > 0 && std::abs(fit - width) > 0.5) {
      auto& shell = *p->shell;
      const std::uint64_t again = OVERLAY_PAINT_TOKEN_COUNTER.fetch_add(1) + 1;
      await_paint_then_show(p, again, state, label, fit, dismissible, generation, refits - 1);
      (void)shell.set_size(kOverlayLabel, {fit, kOverlayHeight});
      (void)shell.eval(kOverlayLabel, state_script(state, label, again));
      return;
    }
    // A show whose wait ran out comes onto the screen with nothing of it shown until its page
    // confirms the paint: never an unpainted pill.
    const bool ran_out = LAST_PAINTED_OVERLAY_TOKEN.load() < token;
    hold_shape_until_painted(p, token);
    show_at_target(p, width, dismissible);
    finish_overlay_state(p, dismissible);
    // Such a show may have measured the pill of the state before: once the page has painted, a
    // pill that needs a wider window is fitted as a state changed in place is, never shown cut.
    if (ran_out) refit_after_paint(p, token, state, label, generation);
  });
}

// Fits the shown window to a pill that grew, once the page has painted the state it changed to
// in place. A web view on the screen does not draw again what a resize uncovers, so a window that
// needs another width leaves the screen, takes the width and its page draws there, and it shows
// again as a hidden one does: for a moment nothing shows, never a cut or unpainted pill. Nothing
// waits for the first paint: a page that never confirms leaves the window as it is.
void refit_after_paint(const PlatformRef& p, std::uint64_t token, std::string state,
                       std::optional<std::string> label, std::uint64_t generation) {
  auto refit = [=] {
    if (g_state_generation.load() != generation || !is_visible(*p, kOverlayLabel)) return;
    const double fit = fitting_width(*p, state);
    g_fitted_width.set(FittedWidth{state, label, fit});
    // A narrower pill stays in the wider window (shaped to the pill, centred where it was): only
    // a pill that no longer fits takes the window off the screen for a moment.
    if (fit <= g_shown_width.load() + 0.5) return;
    auto& shell = *p->shell;
    const bool dismissible = state == "recording" || state == "thinking";
    const std::uint64_t again = OVERLAY_PAINT_TOKEN_COUNTER.fetch_add(1) + 1;
    (void)shell.hide(kOverlayLabel);
    await_paint_then_show(p, again, state, label, fit, dismissible, generation, 0);
    (void)shell.set_size(kOverlayLabel, {fit, kOverlayHeight});
    (void)shell.eval(kOverlayLabel, state_script(state, label, again));
    (void)shell.prepare(kOverlayLabel);
  };
  g_paint_wait.set(PaintWait{token, p, std::move(refit)});
}

// The warm-up of the page that just loaded: the window is mapped off the screen until the page
// reports that it drew once; a state applied meanwhile takes it over. Nothing waits for it: a
// page that never reports leaves the window off the screen, where the next show finds it.
struct WarmUp {
  std::uint64_t generation = 0;
  PlatformRef platform;
};
util::Mutex<std::optional<WarmUp>> g_warm_up;

void end_warm_up() {
  auto warm = g_warm_up.exchange(std::nullopt);
  if (!warm) return;
  OVERLAY_WARMED_UP.store(true);
  log::info(kTarget, "Overlay page drew its pills off the screen");
  const PlatformRef p = warm->platform;
  on_main_thread(p, [p, generation = warm->generation] {
    if (g_state_generation.load() == generation) (void)p->shell->hide(kOverlayLabel);
  });
}

// Has the hidden window's page draw its recording and Thinking pills off the screen right after it
// loaded, and takes the window away again: the first draw of a page in a freshly mapped view is
// slow (a second and more on a loaded machine), and so is each state's first draw; this way the
// first show finds the view ready and is as prompt as the later ones.
void warm_up(const PlatformRef& p) {
  if (is_visible(*p, kOverlayLabel)) return;
  const std::uint64_t generation = g_state_generation.load();
  g_warm_up.set(WarmUp{generation, p});
  send_pill_bound(*p, widest_window(*p));
  (void)p->shell->eval(kOverlayLabel, "warmUp()");
  (void)p->shell->prepare(kOverlayLabel);
}

}  // namespace

std::optional<platform::Rect> get_mouse_screen(platform::Platform& p) {
  if (!p.workspace) return std::nullopt;
  auto screens = p.workspace->screens();
  if (!screens || screens->empty()) return std::nullopt;
  double h = screens->front().frame.height;
  auto m = p.workspace->mouse_location();
  if (!m) return std::nullopt;
  for (const auto& s : *screens) {
    if (contains(s.frame, *m)) {
      const auto& v = s.visible_frame;
      return platform::Rect{v.x, h - (v.y + v.height), v.width, v.height};
    }
  }
  return std::nullopt;
}

platform::Position calc_overlay_position(platform::Platform& p, double width) {
  if (auto v = get_mouse_screen(p)) {
    double x = v->x + (v->width - width) * 0.5;
    double y = v->y + v->height - kBottomGap;
    log::info(kTarget, "Overlay positioned on mouse screen: screen({},{} {}x{}) -> overlay({},{})",
              v->x, v->y, v->width, v->height, x, y);
    return {x, y};
  }
  if (p.workspace) {
    if (auto main = p.workspace->main_screen()) {
      auto screens = p.workspace->screens();
      double h = screens && !screens->empty() ? screens->front().frame.height : main->frame.height;
      const auto& f = main->visible_frame;
      double top = h - (f.y + f.height);
      double x = f.x + (f.width - width) * 0.5;
      double y = top + f.height - kBottomGap;
      log::info(kTarget,
                "Overlay positioned on active screen: screen({},{} {}x{}) -> overlay({},{})", f.x,
                top, f.width, f.height, x, y);
      return {x, y};
    }
  }
  if (auto m = p.shell->primary_monitor(); m && m->scale_factor > 0) {
    return {(m->size.width / m->scale_factor - width) * 0.5,
            m->size.height / m->scale_factor - kBottomGap};
  }
  return {(1440 - width) * 0.5, 708};
}

platform::WindowDesc floating_panel_desc(std::string label, std::string url, std::string title,
                                         platform::Size size, platform::Position position) {
  platform::WindowDesc desc;
  desc.label = std::move(label);
  desc.url = std::move(url);
  desc.title = std::move(title);
  desc.size = size;
  desc.position = position;
  desc.visible = false;
  desc.resizable = false;
  desc.decorations = false;
  desc.transparent = true;
  desc.always_on_top = true;
  desc.focus = false;
  desc.skip_taskbar = true;
  desc.shaped = true;
  return desc;
}

void ensure_overlay_window(const PlatformRef& p) {
  if (p->shell->has_window(kOverlayLabel)) return;
  OVERLAY_READY.store(false);
  g_paint_wait.set(std::nullopt);  // a show that waited for an earlier window's page
  g_warm_up.set(std::nullopt);
  OVERLAY_WARMED_UP.store(false);
  OVERLAY_SHAPE_HELD.store(false);
  g_held_for.store(0);
  g_held_platform.set(nullptr);
  auto pos = calc_overlay_position(*p, kOverlayWidth);
  auto desc = floating_panel_desc(std::string(kOverlayLabel), "overlay.html", "Quelvo Overlay",
                                  {kOverlayWidth, kOverlayHeight}, pos);
  if (auto st = p->shell->create_window(desc); !st) {
    log::error(kTarget, "Failed to create overlay window: {}", st.error());
    return;
  }
  (void)p->shell->set_ignore_cursor_events(kOverlayLabel, true);
  ensure_macos_overlay_panel(p, kOverlayLabel);
  configure_non_activating_overlay_window(p, kOverlayLabel);
  log::info(kTarget, "Overlay window created at ({}, {})", pos.x, pos.y);
}

void sync_overlay_to_mouse_screen(platform::Platform& p) {
  auto v = get_mouse_screen(p);
  if (!v) return;
  if (!is_visible(p, kOverlayLabel)) return;
  double x = v->x + (v->width - g_shown_width.load()) * 0.5;
  double y = v->y + v->height - kBottomGap;
  {
    auto last = LAST_OVERLAY_TARGET_POS.lock();
    if (*last && std::abs((*last)->x - x) <= 0.5 && std::abs((*last)->y - y) <= 0.5) return;
    *last = platform::Position{x, y};
  }
  (void)p.shell->set_position(kOverlayLabel, {x, y});
  log::info(kTarget, "Overlay followed mouse screen: screen({},{} {}x{}) -> overlay({},{})", v->x,
            v->y, v->width, v->height, x, y);
}

void apply_macos_overlay_panel_config(platform::Platform& p, std::string_view label) {
  if (!p.panel) return;
  if (!p.panel->is_panel(label)) {
    if (auto st = p.panel->promote(label); !st) {
      log::warn(kTarget, "Failed to promote {} window to NSPanel: {}", label, st.error());
      return;
    }
    log::info(kTarget, "Promoted {} window to NSPanel", label);
  }
  platform::PanelConfig config;
  config.style_mask = kNonActivatingPanelStyle;
  config.floating = true;
  config.level = kOverlayLevel;
  config.collection_behavior = kPanelCollectionBehavior;
  config.hides_on_deactivate = false;
  config.becomes_key_only_if_needed = true;
  config.works_when_modal = true;
  (void)p.panel->configure(label, config);
}

void apply_native_fixups(platform::Platform& p, std::string_view label) {
  if (!p.panel) return;
  auto native = p.panel->native_window(label);
  if (!native) return;
  auto n = *native;
  n.style_mask |= kNonActivatingPanelStyle;
  n.collection_behavior = (n.collection_behavior & ~kClearedCollectionBits) | kSetCollectionBits;
  n.hides_on_deactivate = false;
  n.excluded_from_windows_menu = true;
  n.level = kOverlayLevel;
  (void)p.panel->set_native_window(label, n);
}

void ensure_macos_overlay_panel(const PlatformRef& p, std::string_view label) {
  p->shell->post([p, label = std::string(label)] { apply_macos_overlay_panel_config(*p, label); });
}

void configure_non_activating_overlay_window(const PlatformRef& p, std::string_view label) {
  p->shell->post([p, label = std::string(label)] { apply_native_fixups(*p, label); });
}

void show_overlay_window_without_activation(const PlatformRef& p, std::string_view label) {
  on_main_thread(p, [p, label = std::string(label)] {
    apply_macos_overlay_panel_config(*p, label);
    (void)p->shell->show(label);
    apply_native_fixups(*p, label);
    if (p->panel) (void)p->panel->order_front_regardless(label);
  });
}

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char32_t c : util::decode_utf8(text)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029) {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
        } else {
          out += util::encode_utf8(std::u32string_view(&c, 1));
        }
    }
  }
  out += '"';
  return out;
}

void set_overlay_state_with_label_internal(const PlatformRef& p, std::string_view state,
                                           const std::optional<std::string>& label) {
  if (!p->shell->has_window(kOverlayLabel)) {
    log::warn(kTarget, "Overlay window not found");
    return;
  }
  if (state == "hidden") {
    PENDING_OVERLAY_STATE.set(std::nullopt);
    apply_overlay_state(p, state, std::nullopt);
    return;
  }
  if (OVERLAY_READY.load()) {
    apply_overlay_state(p, state, label);
    return;
  }
  PENDING_OVERLAY_STATE.set(PendingState{std::string(state), label});
}

void apply_overlay_state(const PlatformRef& p, std::string_view state,
                         const std::optional<std::string>& label) {
  auto& shell = *p->shell;
  const std::uint64_t generation = g_state_generation.fetch_add(1) + 1;
  if (state == "hidden") {
    g_paint_wait.set(std::nullopt);
    release_held_shape(*p);
    HOVER_POLLING_ACTIVE.store(false);
    OVERLAY_DISMISSIBLE.store(false);
    OVERLAY_CLOSE_BUTTON_METRICS.lock()->visible = false;
    LAST_OVERLAY_TARGET_POS.set(std::nullopt);
    (void)shell.eval(kOverlayLabel, "updateState('hidden')");
    (void)shell.hide(kOverlayLabel);
    (void)shell.set_ignore_cursor_events(kOverlayLabel, true);
    return;
  }
  bool was_visible = is_visible(*p, kOverlayLabel);
  std::uint64_t token = OVERLAY_PAINT_TOKEN_COUNTER.fetch_add(1) + 1;
  std::string script = state_script(state, label, token);
  bool dismissible = state == "recording" || state == "thinking";
  send_pill_bound(*p, widest_window(*p));
  if (was_visible) {
    // The content changes in place; once the page has painted it, a pill that needs another
    // width (a longer label) gets it, still centred.
    refit_after_paint(p, token, std::string(state), label, generation);
    (void)shell.eval(kOverlayLabel, script);
    finish_overlay_state(p, dismissible);
    return;
  }
  // The hidden window is sized for the state and prepared (its page draws while it cannot be
  // seen), so that it shows with the new state drawn: never blank, never the state it showed
  // last. Waiting before the script goes out, so that no confirmation can come before the wait.
  const double width = initial_width(state, label);
  await_paint_then_show(p, token, std::string(state), label, width, dismissible, generation,
                        kRefits);
  (void)shell.eval(kOverlayLabel, script);
  (void)shell.set_size(kOverlayLabel, {width, kOverlayHeight});
  (void)shell.prepare(kOverlayLabel);
}

void show_transient_overlay_state(const PlatformRef& p, std::string_view state,
                                  const std::optional<std::string>& label,
                                  util::Duration duration) {
  std::uint64_t token = OVERLAY_TRANSIENT_TOKEN.fetch_add(1) + 1;
  set_overlay_state_with_label_internal(p, state, label);
  util::clock().post_delayed(duration, [p, token] {
    if (OVERLAY_TRANSIENT_TOKEN.load() == token) {
      set_overlay_state_with_label_internal(p, "hidden", std::nullopt);
    }
  });
}

void overlay_ready(const PlatformRef& p) {
  OVERLAY_READY.store(true);
  log::info(kTarget, "Overlay page ready");
  auto pending = PENDING_OVERLAY_STATE.exchange(std::nullopt);
  if (!pending) {
    if (p->shell->has_window(kOverlayLabel)) warm_up(p);
    return;
  }
  if (p->shell->has_window(kOverlayLabel)) {
    apply_overlay_state(p, pending->first, pending->second);
  } else {
    PENDING_OVERLAY_STATE.set(std::move(pending));
  }
}

void overlay_warmed_up() {
  end_warm_up();
}

void overlay_state_painted(std::uint64_t token) {
  std::uint64_t seen = LAST_PAINTED_OVERLAY_TOKEN.load();
  while (token > seen && !LAST_PAINTED_OVERLAY_TOKEN.compare_exchange_weak(seen, token)) {
  }
  end_paint_wait(
      [](std::uint64_t waiting) { return LAST_PAINTED_OVERLAY_TOKEN.load() >= waiting; });
  if (const std::uint64_t held = g_held_for.load();
      held != 0 && LAST_PAINTED_OVERLAY_TOKEN.load() >= held) {
    if (PlatformRef p = g_held_platform.get()) release_held_shape(*p);
  }
}

void remember_previous_frontmost_app() {
  auto app = context::get_frontmost_app();
  if (!app || app->bundle_id.empty()) return;
  // The program itself is never remembered: only its own identifier, exactly, counts as itself,
  // so another application whose name or identifier merely contains ours is still returned to.
  if (app->bundle_id == kAppIdentifier) return;
  LAST_FRONTMOST_APP_BUNDLE_ID.set(app->bundle_id);
}

void restore_previous_frontmost_app(const PlatformRef& p) {
  auto remembered = LAST_FRONTMOST_APP_BUNDLE_ID.exchange(std::nullopt);
  if (!remembered) return;
  if (auto now = context::get_frontmost_app();
      now && ascii_lower(now->bundle_id) == ascii_lower(*remembered)) {
    return;
  }
  p->shell->post([p, id = *remembered] {
    if (p->workspace) (void)p->workspace->activate_application(id);
  });
}

}  // namespace quelvo::overlay
