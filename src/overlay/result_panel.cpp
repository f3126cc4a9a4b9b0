#include "overlay/result_panel.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "overlay/click_capture.h"
#include "util/clock.h"
#include "util/text.h"

namespace quelvo::overlay {
namespace {

constexpr double kResultBottomGap = kOverlayHeight + 120;

void eval_if_window(platform::Platform& p, std::string_view script) {
  if (p.shell->has_window(kResultLabel)) (void)p.shell->eval(kResultLabel, script);
}

// Each start of the polling has its own generation, so a chain left from an earlier showing
// ends instead of running beside the new one.
std::atomic<std::uint64_t> g_position_polling_generation{0};

void poll_position(const PlatformRef& p, std::uint64_t generation, util::Duration delay) {
  util::clock().post_delayed(delay, [p, generation] {
    if (!RESULT_POSITION_POLLING_ACTIVE.load()) return;
    if (g_position_polling_generation.load() != generation) return;
    sync_result_overlay_to_mouse_screen(*p);
    poll_position(p, generation, kResultPollInterval);
  });
}

void start_position_polling(const PlatformRef& p) {
  if (RESULT_POSITION_POLLING_ACTIVE.exchange(true)) return;
  poll_position(p, g_position_polling_generation.fetch_add(1) + 1, util::Duration::zero());
}

// The show that waits for the page's paint: its token and the step that brings the window onto
// the screen. A dismissal drops it; a newer show replaces it.
struct ResultPaintWait {
  std::uint64_t token = 0;
  PlatformRef platform;
};
util::Mutex<std::optional<ResultPaintWait>> g_result_paint_wait;

// The token whose paint a held shape waits for (0: none).
std::atomic<std::uint64_t> g_result_held_for{0};

void release_result_shape(platform::Platform& p) {
  if (!RESULT_SHAPE_HELD.exchange(false)) return;
  g_result_held_for.store(0);
  update_result_shape(p);
}

void end_result_paint_wait(std::uint64_t painted) {
  std::optional<ResultPaintWait> wait;
  {
    auto slot = g_result_paint_wait.lock();
    if (*slot && (*slot)->token <= painted) wait = std::exchange(*slot, std::nullopt);
  }
  if (!wait) return;
  const PlatformRef p = wait->platform;
  auto step = [p, token = wait->token] {
    if (!RESULT_SHOWING.load() || !p->shell->has_window(kResultLabel)) return;
    // A show whose wait ran out shows nothing of the panel until its page confirms the paint.
    const bool unpainted = LAST_PAINTED_RESULT_TOKEN.load() < token;
    g_result_held_for.store(unpainted ? token : 0);
    if (RESULT_SHAPE_HELD.exchange(unpainted) != unpainted) update_result_shape(*p);
    if (unpainted && LAST_PAINTED_RESULT_TOKEN.load() >= token) release_result_shape(*p);
    show_overlay_window_without_activation(p, kResultLabel);
    start_position_polling(p);
  };
  if (p->shell->is_main_thread()) {
    step();
  } else {
    p->shell->post(step);
  }
}

}  // namespace

Status ensure_result_overlay_window(const PlatformRef& p) {
  if (p->shell->has_window(kResultLabel)) return {};
  RESULT_OVERLAY_READY.store(false);
  auto pos = calc_overlay_position(*p, kResultWidth);
  auto desc = floating_panel_desc(std::string(kResultLabel), "result-overlay.html", "Quelvo Result",
                                  {kResultWidth, kResultHeight}, pos);
  if (auto st = p->shell->create_window(desc); !st) {
    // The text stays reachable as the current result instead of being dropped.
    if (auto text = PENDING_RESULT_TEXT.exchange(std::nullopt)) {
      CURRENT_RESULT_TEXT.set(text);
    }
    log::error(kTarget, "Failed to create result overlay: {}", st.error());
    return st;
  }
  (void)p->shell->set_ignore_cursor_events(kResultLabel,
                                           OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load());
  ensure_macos_overlay_panel(p, kResultLabel);
  configure_non_activating_overlay_window(p, kResultLabel);
  log::info(kTarget, "Result overlay window created");
  return {};
}

void show_pending_result_overlay_if_ready(const PlatformRef& p) {
  if (!RESULT_OVERLAY_READY.load()) return;
  auto text = PENDING_RESULT_TEXT.exchange(std::nullopt);
  if (!text) return;
  CURRENT_RESULT_TEXT.set(*text);
  if (!p->shell->has_window(kResultLabel)) {
    PENDING_RESULT_TEXT.set(std::move(text));
    return;
  }
  auto pos = calc_overlay_position(*p, kResultWidth);
  (void)p->shell->set_position(kResultLabel, pos);
  LAST_RESULT_OVERLAY_TARGET_POS.set(pos);
  (void)p->shell->set_ignore_cursor_events(kResultLabel,
                                           OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load());
  update_result_input_region(*p);
  auto shown = p->shell->is_visible(kResultLabel);
  if (shown && *shown) {
    // A new text in the panel on the screen changes in place.
    (void)p->shell->eval(kResultLabel,
                         fmt::format("setResultText({}); show();", js_string_literal(*text)));
    start_position_polling(p);
    return;
  }
  // The hidden window is prepared and its page draws the text first: the window comes onto the
  // screen drawn, never as an empty box. Waiting before the script goes out, so that no
  // confirmation can come before the wait.
  const std::uint64_t token = RESULT_PAINT_TOKEN_COUNTER.fetch_add(1) + 1;
  g_result_paint_wait.set(ResultPaintWait{token, p});
  util::clock().post_delayed(kOverlayPaintWait, [token] { end_result_paint_wait(token); });
  (void)p->shell->eval(
      kResultLabel, fmt::format("setResultText({}); show({});", js_string_literal(*text), token));
  (void)p->shell->prepare(kResultLabel);
}

void result_overlay_state_painted(const PlatformRef& p, std::uint64_t token) {
  std::uint64_t seen = LAST_PAINTED_RESULT_TOKEN.load();
  while (token > seen && !LAST_PAINTED_RESULT_TOKEN.compare_exchange_weak(seen, token)) {
  }
  end_result_paint_wait(LAST_PAINTED_RESULT_TOKEN.load());
  if (const std::uint64_t held = g_result_held_for.load();
      held != 0 && LAST_PAINTED_RESULT_TOKEN.load() >= held && p) {
    release_result_shape(*p);
  }
}

void result_overlay_ready(const PlatformRef& p) {
  RESULT_OVERLAY_READY.store(true);
  show_pending_result_overlay_if_ready(p);
}

void sync_result_overlay_to_mouse_screen(platform::Platform& p) {
  auto v = get_mouse_screen(p);
  if (!v) return;
  auto visible = p.shell->is_visible(kResultLabel);
  if (!visible || !*visible) return;
  double x = v->x + (v->width - kResultWidth) * 0.5;
  double y = v->y + v->height - kResultBottomGap;
  {
    auto last = LAST_RESULT_OVERLAY_TARGET_POS.lock();
    if (*last && std::abs((*last)->x - x) <= 0.5 && std::abs((*last)->y - y) <= 0.5) return;
    *last = platform::Position{x, y};
  }
  (void)p.shell->set_position(kResultLabel, {x, y});
  log::info(kTarget, "Result overlay followed mouse screen: screen({},{} {}x{}) -> overlay({},{})",
            v->x, v->y, v->width, v->height, x, y);
}

void copy_current_result_text(const PlatformRef& p) {
  std::string text = CURRENT_RESULT_TEXT.get().value_or("");
  if (util::is_blank(text)) {
    eval_if_window(*p, "setCopyFailed()");
    return;
  }
  Status written = p->clipboard ? p->clipboard->write_text(text) : fail("no clipboard");
  if (!written) {
    log::warn(kTarget, "Result overlay copy failed: {}", written.error());
    eval_if_window(*p, "setCopyFailed()");
    return;
  }
  eval_if_window(*p, "setCopySucceeded()");
  util::clock().post_delayed(kCopyConfirmation, [p] { dismiss_result_overlay(p); });
}

void dismiss_result_overlay(const PlatformRef& p) {
  if (!RESULT_SHOWING.exchange(false)) return;
  g_result_paint_wait.set(std::nullopt);
  release_result_shape(*p);
  RESULT_POSITION_POLLING_ACTIVE.store(false);
  LAST_RESULT_OVERLAY_TARGET_POS.set(std::nullopt);
  PENDING_RESULT_TEXT.set(std::nullopt);
  CURRENT_RESULT_TEXT.set(std::nullopt);
  if (p->shell->has_window(kResultLabel)) {
    (void)p->shell->eval(kResultLabel, "hide()");
    (void)p->shell->hide(kResultLabel);
    log::info(kTarget, "Result overlay dismissed");
  }
  RESULT_CLOSE_BUTTON_METRICS.lock()->visible = false;
  RESULT_COPY_BUTTON_METRICS.lock()->visible = false;
  update_result_input_region(*p);
  restore_previous_frontmost_app(p);
}

}  // namespace quelvo::overlay
