// The panels' buttons on the virtual desktop: the hit tests, the hover loop that arms and shows
// the status overlay's close button, and the global mouse tap with its receiver, also when the
// tap fails, ends or is switched off.
#include "overlay/click_capture.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "overlay/result_panel.h"
#include "platform/virtual/virtual_text_input.h"
#include "testing/flow_fixture.h"

namespace quelvo::overlay {
namespace {

using namespace std::chrono_literals;
using platform::Position;
using platform::TapVerdict;
using util::Json;

Json metrics_args(double left, double top, double width, double height, double scale,
                  bool visible) {
  return {{"left", left},     {"top", top},           {"width", width},
          {"height", height}, {"scaleFactor", scale}, {"visible", visible}};
}

class ClickCapture : public testing::FlowFixture {
 protected:
  ClickCapture() { start_listener_ = false; }
  void SetUp() override {
    FlowFixture::SetUp();
    tap_ = std::static_pointer_cast<platform::VirtualMouseTap>(platform_->mouse_tap);
    OVERLAY_CLOSE_BUTTON_METRICS.set({});
    RESULT_CLOSE_BUTTON_METRICS.set({});
    RESULT_COPY_BUTTON_METRICS.set({});
    OVERLAY_CLOSE_CLICK_SUPPRESS_MOUSE_UP = false;
    OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE = false;
    HOVER_POLLING_ACTIVE = false;
    scale(1);
  }
  void TearDown() override {
    listener_.reset();
    set("hidden");
    advance(30ms);
    FlowFixture::TearDown();
  }
  void scale(double s) {
    shell_->set_primary_monitor(platform::Monitor{{0, 0}, {1440 * s, 900 * s}, s});
  }
  void set(std::string_view state) {
    OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
    set_overlay_state_with_label_internal(platform_, state, std::nullopt);
    // The page confirms the paint, which shows a hidden window.
    drain();
    paint_all();
    drain();
  }
  void start_listener() {
    listener_ = std::make_unique<ClickListener>(platform_, [this] { ++dismissals_; });
    ASSERT_TRUE(tap_->wait_until_tap_running(10s));
    ASSERT_TRUE(eventually([] { return OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load(); }));
  }
  // The result panel up with a text, its page ready and its two buttons reported.
  void show_result(const std::string& text) {
    RESULT_OVERLAY_READY = false;
    PENDING_RESULT_TEXT.set(text);
    ASSERT_TRUE(ensure_result_overlay_window(platform_));
    RESULT_SHOWING = true;
    ASSERT_TRUE(call("result_overlay_ready"));
    drain();
    paint_results();
    ASSERT_TRUE(eventually([&] { return shell_->window(kResultLabel)->visible; }));
    ASSERT_TRUE(call("result_overlay_copy_button_metrics", metrics_args(330, 11, 52, 26, 1, true)));
    ASSERT_TRUE(
        call("result_overlay_close_button_metrics", metrics_args(388, 11, 26, 26, 1, true)));
  }
  // A point of the window `label` in points, from CSS pixels of its page (scale 1).
  Position at(std::string_view label, double x, double y) {
    auto w = shell_->window(label);
    return {w->position.x + x, w->position.y + y};
  }
  // The status overlay up in "recording" and the pointer moved onto it (the hover loop has
  // ticked); answers the overlay's centre.
  Position hover_overlay() {
    input_->set_pointer_location(at(kOverlayLabel, 107, 36));
    set("recording");
    EXPECT_TRUE(eventually([&] { return shell_->window(kOverlayLabel)->visible; }));
    auto centre = at(kOverlayLabel, 107, 36);
    input_->set_pointer_location(Position{centre.x + 5, centre.y});
    advance(30ms);
    return centre;
  }
  std::vector<std::string> result_scripts() { return shell_->window(kResultLabel)->scripts; }
  bool close_button_shown() {
    auto s = overlay_scripts();
    auto last = std::find_if(s.rbegin(), s.rend(),
                             [](const std::string& x) { return x.starts_with("showCloseButton"); });
    return last != s.rend() && *last == "showCloseButton(true)";
  }

  std::shared_ptr<platform::VirtualMouseTap> tap_;
  std::unique_ptr<ClickListener> listener_;
  std::atomic<int> dismissals_{0};
};

TEST_F(ClickCapture, HitTestsUseTheRectanglesMarginsAndScaleFactors) {
  ASSERT_TRUE(call("overlay_ready"));
  set("recording");
  ASSERT_TRUE(eventually([&] { return shell_->window(kOverlayLabel)->visible; }));
  CLOSE_BUTTON_ARMED = true;
  show_result("Hello");
  auto overlay = shell_->window(kOverlayLabel)->position;
  auto result = shell_->window(kResultLabel)->position;
  struct Case {
    const char* what;
    double monitor_scale;  // pixels per point of the screen
    ButtonMetrics m;       // CSS pixels of the page, with the page's own scale
    Position offset;       // the press, in pixels from the window's origin
    bool overlay_close, result_close;
  };
  const Case cases[] = {
      {"inside", 1, {10, 10, 18, 18, 1, true}, {19, 19}, true, true},
      {"on the far edge", 1, {10, 10, 18, 18, 1, true}, {28, 28}, true, true},
      {"1 px outside", 1, {10, 10, 18, 18, 1, true}, {29, 19}, false, true},
      {"5 CSS px outside", 1, {10, 10, 18, 18, 1, true}, {33, 19}, false, true},
      {"6 CSS px outside", 1, {10, 10, 18, 18, 1, true}, {34, 34}, false, true},
      {"7 CSS px outside", 1, {10, 10, 18, 18, 1, true}, {35, 19}, false, false},
      {"page scale 2", 1, {10, 10, 18, 18, 2, true}, {55, 55}, true, true},
      {"page scale 2, margin 12 px", 1, {10, 10, 18, 18, 2, true}, {66, 40}, false, true},
      {"page scale 2, 13 px out", 1, {10, 10, 18, 18, 2, true}, {69, 40}, false, false},
      {"invalid page scale is 1", 1, {10, 10, 18, 18, -3, true}, {28, 28}, true, true},
      {"screen scale 2", 2, {10, 10, 18, 18, 2, true}, {55, 55}, true, true},
      {"invisible", 1, {10, 10, 18, 18, 1, false}, {19, 19}, false, false},
      {"no width", 1, {10, 10, 0, 18, 1, true}, {10, 19}, false, false},
      {"no height", 1, {10, 10, 18, 0, 1, true}, {19, 10}, false, false},
  };
  for (const auto& c : cases) {
    scale(c.monitor_scale);
    store_button_metrics(OVERLAY_CLOSE_BUTTON_METRICS, c.m);
    store_button_metrics(RESULT_CLOSE_BUTTON_METRICS, c.m);
    double s = c.monitor_scale;
    EXPECT_EQ(should_capture_overlay_close_click(*platform_, overlay.x * s + c.offset.x,
                                                 overlay.y * s + c.offset.y),
              c.overlay_close)
        << c.what;
    EXPECT_EQ(should_capture_result_overlay_button_click(*platform_, result.x * s + c.offset.x,
                                                         result.y * s + c.offset.y,
                                                         RESULT_CLOSE_BUTTON_METRICS),
              c.result_close)
        << c.what;
  }
  // Conditions outside the rectangles.
  scale(1);
  store_button_metrics(OVERLAY_CLOSE_BUTTON_METRICS, {10, 10, 18, 18, 1, true});
  store_button_metrics(RESULT_CLOSE_BUTTON_METRICS, {10, 10, 18, 18, 1, true});
  auto overlay_hit = [&] {
    return should_capture_overlay_close_click(*platform_, overlay.x + 19, overlay.y + 19);
  };
  auto result_hit = [&] {
    return should_capture_result_overlay_button_click(*platform_, result.x + 19, result.y + 19,
                                                      RESULT_CLOSE_BUTTON_METRICS);
  };
  CLOSE_BUTTON_ARMED = false;
  EXPECT_FALSE(overlay_hit()) << "not armed";
  CLOSE_BUTTON_ARMED = true;
  OVERLAY_DISMISSIBLE = false;
  EXPECT_FALSE(overlay_hit()) << "not dismissible";
  OVERLAY_DISMISSIBLE = true;
  ASSERT_TRUE(overlay_hit());
  RESULT_SHOWING = false;
  EXPECT_FALSE(result_hit()) << "the panel is not up";
  RESULT_SHOWING = true;
  ASSERT_TRUE(shell_->hide(kResultLabel));
  drain();  // the hide is posted to the main thread
  EXPECT_FALSE(result_hit()) << "the panel's window is hidden";
}

TEST_F(ClickCapture, TheCloseButtonAppearsOnlyAfterThePointerMovedOnTheOverlay) {
  ASSERT_TRUE(call("overlay_ready"));
  set("recording");
  ASSERT_TRUE(eventually([&] { return shell_->window(kOverlayLabel)->visible; }));
  auto centre = at(kOverlayLabel, 107, 36);
  struct Case {
    double monitor_scale;
    Position move;  // points, from where the pointer rested when the state was applied
    bool shown;
  };
  const Case cases[] = {
      {1, {0, 0}, false}, {1, {2, 0}, false},  {1, {0, -2}, false},
      {1, {2, 2}, false}, {1, {3, 0}, true},   {1, {0, -3}, true},
      {2, {1, 0}, false}, {2, {1.5, 0}, true}, {1, {-200, 0}, false},  // moved, but off the overlay
  };
  for (const auto& c : cases) {
    scale(c.monitor_scale);
    input_->set_pointer_location(centre);
    set("thinking");  // every dismissible state disarms and records the pointer again
    advance(30ms);
    EXPECT_FALSE(CLOSE_BUTTON_ARMED.load());
    input_->set_pointer_location(Position{centre.x + c.move.x, centre.y + c.move.y});
    advance(30ms);
    advance(30ms);
    EXPECT_EQ(close_button_shown(), c.shown)
        << c.move.x << "," << c.move.y << " at scale " << c.monitor_scale;
    EXPECT_EQ(CLOSE_BUTTON_ARMED.load(), c.move.x * c.monitor_scale > 2 ||
                                             c.move.x * c.monitor_scale < -2 ||
                                             std::abs(c.move.y * c.monitor_scale) > 2);
  }
  // The pointer leaves: the button goes; the overlay hides: the loop ends.
  input_->set_pointer_location(centre);
  set("recording");
  input_->set_pointer_location(Position{centre.x + 5, centre.y});
  advance(30ms);
  ASSERT_TRUE(close_button_shown());
  input_->set_pointer_location(Position{centre.x + 500, centre.y});
  advance(30ms);
  EXPECT_FALSE(close_button_shown());
  set("hidden");
  advance(30ms);
  advance(kOverlayPaintWait);  // the last show's bound on its paint wait
  EXPECT_EQ(clock_->pending_tasks(), 0u);
}

TEST_F(ClickCapture, TheTapCatchesTheButtonsAndLetsEveryOtherClickThrough) {
  ASSERT_TRUE(call("overlay_ready"));
  start_listener();
  show_result("  Hello \u2028 world  ");
  EXPECT_TRUE(shell_->window(kResultLabel)->ignore_cursor_events);
  EXPECT_TRUE(shell_->window(kResultLabel)->input_region.empty());
  auto pasteboard = std::static_pointer_cast<platform::VirtualPasteboard>(platform_->pasteboard);

  // Elsewhere, and on the panel beside its buttons: through to the window below.
  EXPECT_EQ(tap_->click({5, 5}, true), TapVerdict::Pass);
  EXPECT_EQ(tap_->click({5, 5}, false), TapVerdict::Pass);
  EXPECT_EQ(tap_->click(at(kResultLabel, 100, 24), true), TapVerdict::Pass);
  EXPECT_EQ(tap_->click(at(kResultLabel, 100, 24), false), TapVerdict::Pass);

  // Copy: the press and its release are taken, the text goes to the clipboard whole, the panel
  // closes 600 ms later.
  EXPECT_EQ(tap_->click(at(kResultLabel, 325, 20), true), TapVerdict::Swallow);  // in the margin
  EXPECT_EQ(tap_->click(at(kResultLabel, 325, 20), false), TapVerdict::Swallow);
  EXPECT_EQ(tap_->click(at(kResultLabel, 325, 20), false), TapVerdict::Pass);
  ASSERT_TRUE(eventually([&] { return result_scripts().back() == "setCopySucceeded()"; }));
  EXPECT_EQ(pasteboard->string_for_type(platform::kPasteboardTypeString), "  Hello \u2028 world  ");
  EXPECT_TRUE(logged("Captured result overlay copy click"));
  advance(600ms);
  EXPECT_FALSE(RESULT_SHOWING.load());

  // Close, on a new panel.
  show_result("Second");
  EXPECT_EQ(tap_->click(at(kResultLabel, 400, 24), true), TapVerdict::Swallow);
  ASSERT_TRUE(eventually([&] { return !RESULT_SHOWING.load(); }));
  EXPECT_TRUE(logged("Captured result overlay close click"));
  // The receiver clears the flag before its hide reaches the main thread.
  EXPECT_TRUE(eventually([&] { return !shell_->window(kResultLabel)->visible; }));
  // Its buttons are gone with it.
  EXPECT_EQ(tap_->click(at(kResultLabel, 400, 24), false), TapVerdict::Swallow);
  EXPECT_EQ(tap_->click(at(kResultLabel, 400, 24), true), TapVerdict::Pass);

  // The status overlay's close button: only in a dismissible state, once armed.
  set("recording");
  ASSERT_TRUE(eventually([&] { return shell_->window(kOverlayLabel)->visible; }));
  ASSERT_TRUE(call("overlay_close_button_metrics", metrics_args(190, 10, 18, 18, 1, true)));
  EXPECT_EQ(tap_->click(at(kOverlayLabel, 199, 19), true), TapVerdict::Pass);  // not armed yet
  CLOSE_BUTTON_ARMED = true;
  EXPECT_EQ(tap_->click(at(kOverlayLabel, 199, 19), true), TapVerdict::Swallow);
  ASSERT_TRUE(eventually([&] { return dismissals_.load() == 1; }));
  set("notice");
  EXPECT_EQ(tap_->click(at(kOverlayLabel, 199, 19), true), TapVerdict::Pass);
}

// A tap that only observes presses (they reach the window below whatever it decides): the panels
// take the clicks on their visible buttons through their input regions, and the listener leaves
// those presses to them.
TEST_F(ClickCapture, ATapThatOnlyObservesLeavesTheButtonsToThePanelsOwnRegions) {
  using Rects = std::vector<platform::WindowRect>;
  tap_->set_swallows(false);
  ASSERT_TRUE(call("overlay_ready"));
  start_listener();
  auto region = [&](std::string_view label) { return shell_->window(label)->input_region; };

  show_result("Hello");
  EXPECT_TRUE(shell_->window(kResultLabel)->ignore_cursor_events);
  ASSERT_TRUE(eventually([&] {
    return region(kResultLabel) == Rects{{330, 11, 52, 26}, {388, 11, 26, 26}};
  }));
  // The page measures at its own scale; the region is in the window's logical pixels. A button
  // that is not visible has no part in it.
  scale(2);
  ASSERT_TRUE(call("result_overlay_copy_button_metrics", metrics_args(330, 11, 52, 26, 1, true)));
  ASSERT_TRUE(call("result_overlay_close_button_metrics", metrics_args(388, 11, 26, 26, 1, false)));
  ASSERT_TRUE(eventually([&] { return region(kResultLabel) == Rects{{165, 5.5, 26, 13}}; }));
  scale(1);
  ASSERT_TRUE(call("result_overlay_close_button_metrics", metrics_args(388, 11, 26, 26, 1, true)));
  ASSERT_TRUE(eventually([&] { return region(kResultLabel).size() == 2; }));

  // The presses on Copy and close reach the panel's page, so the listener does nothing with them.
  for (Position p : {at(kResultLabel, 400, 24), at(kResultLabel, 350, 24)}) {
    EXPECT_EQ(tap_->click(p, true), TapVerdict::Pass);
    EXPECT_EQ(tap_->click(p, false), TapVerdict::Pass);
  }
  EXPECT_FALSE(logged("Captured result overlay close click"));
  EXPECT_FALSE(logged("Captured result overlay copy click"));
  advance(600ms);
  EXPECT_TRUE(RESULT_SHOWING.load());
  // Closed from its page, the panel takes no clicks any more.
  ASSERT_TRUE(call("dismiss_result_overlay"));
  ASSERT_TRUE(eventually([&] { return region(kResultLabel).empty(); }));

  // The status overlay's close button: in the region while the hover loop shows it.
  ASSERT_TRUE(call("overlay_close_button_metrics", metrics_args(190, 10, 18, 18, 1, true)));
  auto centre = hover_overlay();
  ASSERT_TRUE(close_button_shown());
  ASSERT_TRUE(eventually([&] { return region(kOverlayLabel) == Rects{{190, 10, 18, 18}}; }));
  EXPECT_TRUE(shell_->window(kOverlayLabel)->ignore_cursor_events);
  EXPECT_EQ(tap_->click(at(kOverlayLabel, 199, 19), true), TapVerdict::Pass);
  EXPECT_EQ(dismissals_.load(), 0);
  // The pointer leaves: the button and its region go; so they do when the overlay hides.
  input_->set_pointer_location(Position{centre.x + 500, centre.y});
  advance(30ms);
  ASSERT_TRUE(eventually([&] { return region(kOverlayLabel).empty(); }));
  input_->set_pointer_location(Position{centre.x + 5, centre.y});
  advance(30ms);
  ASSERT_TRUE(eventually([&] { return !region(kOverlayLabel).empty(); }));
  set("hidden");
  advance(30ms);
  ASSERT_TRUE(eventually([&] { return region(kOverlayLabel).empty(); }));
  EXPECT_EQ(dismissals_.load(), 0);
}

TEST_F(ClickCapture, EveryHoverLoopThatEndsLeavesTheButtonHiddenAndNoInputRegion) {
  tap_->set_swallows(false);
  ASSERT_TRUE(call("overlay_ready"));
  start_listener();
  auto window = [&] { return *shell_->window(kOverlayLabel); };
  ASSERT_TRUE(call("overlay_close_button_metrics", metrics_args(190, 10, 18, 18, 1, true)));
  (void)hover_overlay();
  ASSERT_TRUE(close_button_shown());
  ASSERT_TRUE(eventually([&] { return !window().input_region.empty(); }));
  // Hidden and shown again before the hovering loop saw its end: a new loop replaces it, and
  // the pointer, still where it was, does not arm the new one.
  set("hidden");
  set("recording");
  advance(30ms);
  advance(30ms);
  EXPECT_TRUE(window().input_region.empty());
  EXPECT_TRUE(window().ignore_cursor_events);
  EXPECT_FALSE(close_button_shown());
  // The new loop, which never hovered, ends the same way.
  ASSERT_TRUE(call("overlay_close_button_metrics", metrics_args(190, 10, 18, 18, 1, true)));
  update_overlay_input_region(*platform_, true);
  ASSERT_TRUE(eventually([&] { return !window().input_region.empty(); }));
  set("hidden");
  advance(30ms);
  EXPECT_TRUE(window().input_region.empty());
  EXPECT_TRUE(window().ignore_cursor_events);
  EXPECT_FALSE(close_button_shown());
  advance(kOverlayPaintWait);  // the last show's bound on its paint wait
  EXPECT_EQ(clock_->pending_tasks(), 0u);
}

TEST_F(ClickCapture, EachPanelsWindowShowsItsPillAndTheShownCloseButton) {
  using Shape = std::vector<platform::RoundedRect>;
  ASSERT_TRUE(call("overlay_ready"));
  auto shape = [&](std::string_view label) { return shell_->window(label)->shape; };
  auto pill = [](double left, double top, double width, double height, double radius,
                 double scale) {
    return Json{{"left", left},     {"top", top},       {"width", width},
                {"height", height}, {"radius", radius}, {"scaleFactor", scale}};
  };
  ASSERT_TRUE(call("overlay_pill_metrics", pill(45, 16, 124, 40, 22, 1)));
  ASSERT_TRUE(eventually([&] { return shape(kOverlayLabel) == Shape{{{45, 16, 124, 40}, 22}}; }));
  // The close button joins it as a circle while it shows, and leaves it when it hides.
  ASSERT_TRUE(call("overlay_close_button_metrics", metrics_args(160, 7, 18, 18, 1, true)));
  ASSERT_TRUE(eventually([&] {
    return shape(kOverlayLabel) == Shape{{{45, 16, 124, 40}, 22}, {{160, 7, 18, 18}, 9}};
  }));
  ASSERT_TRUE(call("overlay_close_button_metrics", metrics_args(160, 7, 18, 18, 1, false)));
  ASSERT_TRUE(eventually([&] { return shape(kOverlayLabel) == Shape{{{45, 16, 124, 40}, 22}}; }));
  // Measured in device pixels at the page's scale, shaped in the window's logical pixels.
  scale(2);
  ASSERT_TRUE(call("overlay_pill_metrics", pill(45, 16, 124, 40, 22, 1)));
  ASSERT_TRUE(eventually([&] { return shape(kOverlayLabel) == Shape{{{22.5, 8, 62, 20}, 11}}; }));
  scale(1);
  show_result("Hello");
  ASSERT_TRUE(call("result_overlay_pill_metrics", pill(0, 0, 420, 48, 14, 1)));
  ASSERT_TRUE(eventually([&] { return shape(kResultLabel) == Shape{{{0, 0, 420, 48}, 14}}; }));
  // Both panels are made to show nothing outside their shape.
  EXPECT_TRUE(floating_panel_desc("x", "x.html", "X", {1, 1}, {0, 0}).shaped);
}

TEST_F(ClickCapture, MeasuredNumbersThatAreNotFiniteAreRefusedAndHugeOnesShapeNothing) {
  using Shape = std::vector<platform::RoundedRect>;
  ASSERT_TRUE(call("overlay_ready"));
  const double inf = std::numeric_limits<double>::infinity();
  auto shape = [&] { return shell_->window(kOverlayLabel)->shape; };
  const Shape pill{{{45, 16, 124, 40}, 20}};
  struct Case {
    const char* command;
    const char* key;
    double value, scale;
    bool accepted;
    Shape expected;
  };
  const Case cases[] = {
      {"overlay_pill_metrics", "top", inf, 1, false, pill},
      {"overlay_pill_metrics", "radius", -inf, 1, false, pill},
      {"overlay_pill_metrics", "width", std::nan(""), 1, false, pill},
      {"overlay_close_button_metrics", "left", inf, 1, false, pill},
      {"overlay_close_button_metrics", "scaleFactor", inf, 1, false, pill},
      // Finite, but past what the window's pixels hold once scaled: nothing of the pill shows.
      {"overlay_pill_metrics", "top", 1e308, 4, true, {}},
      // Finite and inside what the window holds: taken as it is, and cut to the window later.
      {"overlay_pill_metrics", "height", 1e7, 1, true, {{{45, 16, 124, 1e7}, 20}}},
      {"overlay_close_button_metrics", "top", 1e308, 4, true, pill},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call("overlay_close_button_metrics", metrics_args(160, 7, 18, 18, 1, false)));
    ASSERT_TRUE(call("overlay_pill_metrics", {{"left", 45},
                                              {"top", 16},
                                              {"width", 124},
                                              {"height", 40},
                                              {"radius", 20},
                                              {"scaleFactor", 1}}));
    ASSERT_TRUE(eventually([&] { return shape() == pill; }));
    Json args = std::string_view(c.command) == "overlay_pill_metrics"
                    ? Json{{"left", 45},   {"top", 16},    {"width", 124},
                           {"height", 40}, {"radius", 20}, {"scaleFactor", 1}}
                    : metrics_args(160, 7, 18, 18, 1, true);
    args["scaleFactor"] = c.scale;
    args[c.key] = c.value;
    auto r = call(c.command, args);
    EXPECT_EQ(r.has_value(), c.accepted) << c.command << " " << c.key << "=" << c.value;
    if (!r) {
      EXPECT_NE(r.error().find(fmt::format("`{}`", c.key)), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("finite"), std::string::npos) << r.error();
    }
    drain();
    EXPECT_TRUE(eventually([&] { return shape() == c.expected; }))
        << c.command << " " << c.key << "=" << c.value;
  }
}

TEST_F(ClickCapture, AFullChannelDropsTheTargetButStillTakesThePress) {
  show_result("Hello");
  ClickChannel channel(kClickChannelCapacity);
  auto press = [&] {
    return handle_click_event(*platform_,
                              {platform::kEventLeftMouseDown, at(kResultLabel, 400, 24)}, channel);
  };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(press(), TapVerdict::Swallow);
  EXPECT_EQ(channel.size(), 8u);
  EXPECT_EQ(press(), TapVerdict::Swallow);
  EXPECT_EQ(channel.size(), 8u);
  EXPECT_EQ(channel.recv_for(0ms), OverlayCloseTarget::ResultClose);
}

TEST_F(ClickCapture, WithoutATapThePanelsTakeTheirOwnClicksAndTheTapComesBack) {
  ASSERT_TRUE(call("overlay_ready"));
  start_listener();
  show_result("Hello");
  ASSERT_TRUE(shell_->window(kResultLabel)->ignore_cursor_events);

  // The tap dies while the panel is up: the panel takes mouse events, so its page's own close
  // button closes it.
  tap_->set_tap_failure(platform::TapFailure::CreateTap);
  tap_->end_tap();
  ASSERT_TRUE(eventually([&] { return !shell_->window(kResultLabel)->ignore_cursor_events; }));
  EXPECT_FALSE(OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load());
  EXPECT_TRUE(eventually_logged("Overlay close click listener run loop exited"));
  ASSERT_TRUE(call("dismiss_result_overlay"));
  EXPECT_FALSE(RESULT_SHOWING.load());
  EXPECT_FALSE(shell_->window(kResultLabel)->visible);

  // A panel shown while no tap runs takes mouse events from the start; so does the hovered
  // status overlay.
  show_result("Again");
  EXPECT_FALSE(shell_->window(kResultLabel)->ignore_cursor_events);
  (void)hover_overlay();
  EXPECT_FALSE(shell_->window(kOverlayLabel)->ignore_cursor_events);

  // Set-up is tried again every second: it fails once more, then succeeds; the panels let
  // clicks through again and the tap catches the buttons.
  advance(1s);
  EXPECT_TRUE(eventually_logged("Failed to create overlay close click listener."));
  tap_->set_tap_failure(std::nullopt);
  advance(1s);
  ASSERT_TRUE(tap_->wait_until_tap_running(10s));
  ASSERT_TRUE(eventually([&] { return shell_->window(kResultLabel)->ignore_cursor_events; }));
  advance(30ms);
  EXPECT_TRUE(shell_->window(kOverlayLabel)->ignore_cursor_events);
  EXPECT_EQ(tap_->click(at(kResultLabel, 400, 24), true), TapVerdict::Swallow);
  ASSERT_TRUE(eventually([&] { return !RESULT_SHOWING.load(); }));

  // Switched off by the system, the tap switches itself on again.
  tap_->disable_tap();
  EXPECT_TRUE(tap_->tap_enabled());
  EXPECT_TRUE(logged("Overlay close click listener was disabled; enabling it again"));
}

// Set-up is retried every second without end while it fails; the log gets the first failure and
// then a count, and again the first failure after a tap that ran.
TEST_F(ClickCapture, ATapThatCannotBeSetUpIsLoggedOnceThenCounted) {
  const std::string text =
      "Failed to create overlay close click listener. Close button clicks will fall back to the "
      "webview path.";
  const auto failure_lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log_.starting_with(text)) out.push_back(l.message);
    return out;
  };
  // The tap thread's retry is the clock's only task: a set-up has been logged and its retry
  // timer set once the task is there.
  ASSERT_EQ(clock_->pending_tasks(), 0u);
  const auto next_set_up = [&](std::size_t n) {
    EXPECT_TRUE(eventually([&] { return clock_->pending_tasks() == 1; }))
        << "no retry was set after set-up " << n - 1;
    advance(1s);
    return tap_->wait_for_set_ups(n, 10s);
  };
  tap_->set_tap_failure(platform::TapFailure::CreateTap);
  listener_ = std::make_unique<ClickListener>(platform_, [] {});
  ASSERT_TRUE(tap_->wait_for_set_ups(1, 10s)) << "the tap was never set up";
  for (std::size_t n = 2; n <= 12; ++n) ASSERT_TRUE(next_set_up(n)) << "set-up " << n;
  ASSERT_TRUE(eventually([&] { return clock_->pending_tasks() == 1; }));
  EXPECT_EQ(failure_lines(), (std::vector<std::string>{text, text + " (repeated 10 times)"}));

  tap_->set_tap_failure(std::nullopt);
  ASSERT_TRUE(next_set_up(13));
  ASSERT_TRUE(tap_->wait_until_tap_running(10s));
  tap_->set_tap_failure(platform::TapFailure::CreateTap);
  tap_->end_tap();
  ASSERT_TRUE(next_set_up(14));
  ASSERT_TRUE(next_set_up(15));
  ASSERT_TRUE(eventually([&] { return clock_->pending_tasks() == 1; }));
  EXPECT_EQ(failure_lines(), (std::vector<std::string>{text, text + " (repeated 10 times)", text}));
}

// The process's own listener runs threads that log and read the overlay's state; they must end
// before the process's static objects are destroyed. A handler registered before the listener's
// runs after it at exit and sees whether the tap still runs.
TEST(ProcessClickListener, EndsAtTheProcesssEndBeforeItsStaticObjects) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load() ? 3 : 0); });
        auto p = platform::create("virtual");
        if (!p) std::_Exit(4);
        platform::install(*p);
        ensure_overlay_close_click_listener(*p, [] {});
        for (int i = 0; i < 1000 && !OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load(); ++i) {
          std::this_thread::sleep_for(10ms);
        }
        if (!OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE.load()) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quelvo::overlay
