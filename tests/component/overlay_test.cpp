// The status overlay: placement, the page protocol and its queue, the paint handshake, transient
// states and the previous frontmost application.
#include "overlay/click_capture.h"
#include "overlay/result_panel.h"
#include "testing/flow_fixture.h"

namespace quelvo::overlay {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::Screen;

class Overlay : public testing::FlowFixture {
 protected:
  Overlay() {
    start_listener_ = false;
    page_ready_ = false;
  }
  void set(std::string_view state, std::optional<std::string> label = std::nullopt) {
    OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
    set_overlay_state_with_label_internal(platform_, state, label);
    drain();
  }
  // The page's report of a pill `width` wide (40 high, 16 below the window's top edge).
  Result<util::Json> pill(double width) {
    return call("overlay_pill_metrics", {{"left", 0},
                                         {"top", 16},
                                         {"width", width},
                                         {"height", 40},
                                         {"radius", 20},
                                         {"scaleFactor", 1}});
  }
  std::vector<std::string> state_scripts() {
    std::vector<std::string> out;
    for (auto& s : overlay_scripts()) {
      if (s.starts_with("updateState")) out.push_back(s);
    }
    return out;
  }
};

TEST_F(Overlay, PlacementFollowsTheMouseScreen) {
  // Two screens side by side; the second one is shorter and lower.
  Screen left{Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}};
  Screen right{Rect{1440, -200, 1920, 1080}, Rect{1440, -150, 1920, 1000}};
  workspace_->set_screens(std::vector<Screen>{left, right});
  workspace_->set_main_screen(left);
  struct Case {
    platform::Position mouse;
    double width;
    platform::Position want;
  };
  const Case cases[] = {
      {{100, 100}, 214, {613, 708}},
      {{1440, 0}, 214, {613, 708}},  // on the shared edge: the first screen
      {{2000, 500}, 214, {2293, 858}},
      {{2000, 500}, 420, {2190, 858}},
      {{-500, -500}, 214, {613, 708}},  // outside every screen: the main screen
  };
  for (const auto& c : cases) {
    workspace_->set_mouse(c.mouse);
    auto p = calc_overlay_position(*platform_, c.width);
    EXPECT_EQ(p.x, c.want.x) << c.mouse.x;
    EXPECT_EQ(p.y, c.want.y) << c.mouse.x;
  }
  EXPECT_TRUE(
      logged("Overlay positioned on mouse screen: screen(1440,50 1920x1000) -> "
             "overlay(2293,858)"));
  EXPECT_TRUE(
      logged("Overlay positioned on active screen: screen(0,25 1440x875) -> "
             "overlay(613,708)"));
  // No screen information and no monitor: the fixed fall-back.
  workspace_->set_screens(std::nullopt);
  workspace_->set_main_screen(std::nullopt);
  shell_->set_primary_monitor(std::nullopt);
  EXPECT_EQ(calc_overlay_position(*platform_, 214).x, 613);
  EXPECT_EQ(calc_overlay_position(*platform_, 420).x, 510);
  EXPECT_EQ(calc_overlay_position(*platform_, 420).y, 708);
}

TEST_F(Overlay, WindowIsCreatedOnceAsANonActivatingPanel) {
  auto w = shell_->window("overlay");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->ignore_cursor_events);
  EXPECT_EQ(w->desc.url, "overlay.html");
  EXPECT_EQ(w->desc.title, "Quelvo Overlay");
  EXPECT_EQ(w->size.width, 214);
  EXPECT_FALSE(w->desc.decorations || w->desc.focus || w->desc.resizable);
  EXPECT_TRUE(w->desc.transparent && w->desc.always_on_top);
  auto panel = std::static_pointer_cast<platform::VirtualPanel>(platform_->panel);
  ASSERT_TRUE(
      eventually([&] { return panel->record("overlay") && panel->record("overlay")->promoted; }));
  shell_->run_sync([] {});
  auto r = *panel->record("overlay");
  EXPECT_EQ(r.config.style_mask, 128u);
  EXPECT_EQ(r.config.level, 102);
  EXPECT_EQ(r.config.collection_behavior, 0x149u);
  EXPECT_EQ(r.native.style_mask & 0x80, 0x80u);
  EXPECT_EQ(r.native.collection_behavior, 0x40149u);
  EXPECT_TRUE(r.native.excluded_from_windows_menu);
  EXPECT_TRUE(logged("Promoted overlay window to NSPanel"));

  OVERLAY_READY = true;
  shell_->run_sync([&] { ensure_overlay_window(platform_); });
  EXPECT_TRUE(OVERLAY_READY.load());  // a second call changes nothing
}

TEST_F(Overlay, StatesWaitForThePageAndReachItInOrder) {
  set("recording");
  set("thinking");
  EXPECT_TRUE(state_scripts().empty());
  ASSERT_TRUE(call("overlay_ready"));  // only the latest waiting state is applied
  advance(kOverlayPaintWait);          // the page confirms no paint: the show goes on
  ASSERT_TRUE(eventually([&] { return shell_->window("overlay")->visible; }));
  std::uint64_t first = OVERLAY_PAINT_TOKEN_COUNTER.load();
  EXPECT_EQ(
      state_scripts(),
      (std::vector<std::string>{fmt::format("updateState(\"thinking\", undefined, {})", first)}));
  EXPECT_TRUE(OVERLAY_DISMISSIBLE.load());
  EXPECT_EQ(OVERLAY_SHOW_MOUSE_POS.get()->x, 1440);  // points times the monitor's scale 2

  workspace_->set_mouse(platform::Position{10, 10});
  set("recording", "It's a \\ test\nline\r");
  set("notice", "No input detected");
  EXPECT_EQ(
      state_scripts(),
      (std::vector<std::string>{
          fmt::format("updateState(\"thinking\", undefined, {})", first),
          fmt::format("updateState(\"recording\", \"It's a \\\\ test\\nline\\r\", {})", first + 1),
          fmt::format("updateState(\"notice\", \"No input detected\", {})", first + 2)}));
  EXPECT_FALSE(OVERLAY_DISMISSIBLE.load());
  EXPECT_EQ(overlay_scripts().back(), "showCloseButton(false)");
  set("hidden");
  EXPECT_EQ(overlay_scripts().back(), "updateState('hidden')");
  ASSERT_TRUE(eventually([&] { return !shell_->window("overlay")->visible; }));
  EXPECT_EQ(LAST_OVERLAY_TARGET_POS.get(), std::nullopt);
}

TEST_F(Overlay, HiddenNeverWaitsAndDiscardsTheWaitingState) {
  set("recording");
  set("hidden");
  ASSERT_TRUE(call("overlay_ready"));
  EXPECT_EQ(state_scripts(), std::vector<std::string>{"updateState('hidden')"});
}

TEST_F(Overlay, PaintTokensOnlyGrowAndAShowWaitsForItsPaintWithoutHoldingAThread) {
  overlay_state_painted(7);
  overlay_state_painted(5);
  EXPECT_EQ(LAST_PAINTED_OVERLAY_TOKEN.load(), 7u);
  LAST_PAINTED_OVERLAY_TOKEN = 0;
  OVERLAY_PAINT_TOKEN_COUNTER = 0;
  ASSERT_TRUE(call("overlay_ready"));
  auto visible = [&] { return shell_->window("overlay")->visible; };
  // Applied on the main thread, as a global shortcut's press does: the call returns before the
  // page has painted, and the window shows once the confirmation arrives, with no time passing.
  shell_->run_sync(
      [&] { set_overlay_state_with_label_internal(platform_, "recording", "Ask anything"); });
  EXPECT_EQ(state_scripts(),
            std::vector<std::string>{"updateState(\"recording\", \"Ask anything\", 1)"});
  EXPECT_FALSE(visible());
  paint_all();
  EXPECT_EQ(LAST_PAINTED_OVERLAY_TOKEN.load(), 1u);
  EXPECT_TRUE(visible());
  EXPECT_TRUE(OVERLAY_DISMISSIBLE.load());
  EXPECT_EQ(overlay_scripts().back(), "showCloseButton(false)");

  // A page that has not confirmed: the window shows when the wait's bound has passed on the
  // clock, but nothing of it until the page confirms the paint (then its pill).
  ASSERT_TRUE(call("overlay_pill_metrics", {{"left", 20},
                                            {"top", 16},
                                            {"width", 120},
                                            {"height", 40},
                                            {"radius", 20},
                                            {"scaleFactor", 2}}));
  auto shape = [&] {
    return shell_->window("overlay")->shape.value_or(std::vector<platform::RoundedRect>{});
  };
  ASSERT_EQ(shape().size(), 1u);
  set("hidden");
  set("thinking");
  advance(kOverlayPaintWait - 1ms);
  EXPECT_FALSE(visible());
  advance(1ms);
  EXPECT_TRUE(visible());
  EXPECT_TRUE(shape().empty());
  EXPECT_TRUE(OVERLAY_SHAPE_HELD.load());
  paint_all();
  EXPECT_FALSE(OVERLAY_SHAPE_HELD.load());
  ASSERT_EQ(shape().size(), 1u);
  // Held again by a show that runs out, "hidden" lets go of it.
  set("hidden");
  set("recording");
  advance(kOverlayPaintWait);
  EXPECT_TRUE(shape().empty());
  set("hidden");
  EXPECT_FALSE(OVERLAY_SHAPE_HELD.load());
  EXPECT_EQ(shape().size(), 1u);
  set("thinking");
  advance(kOverlayPaintWait);
  paint_all();
  EXPECT_EQ(shape().size(), 1u);
  OVERLAY_PILL_METRICS.set({});

  // "hidden" during the wait voids the show, whatever arrives later.
  set("hidden");
  set("recording");
  set("hidden");
  paint_all();
  advance(kOverlayPaintWait);
  EXPECT_FALSE(visible());
  // So does a newer state, whose own show then waits for its own paint.
  set("recording");
  set("no-model");
  advance(kOverlayPaintWait - 1ms);
  EXPECT_FALSE(visible());
  advance(1ms);
  EXPECT_TRUE(visible());
  EXPECT_EQ(shell_->window("overlay")->size.width, 344);
  EXPECT_FALSE(OVERLAY_DISMISSIBLE.load());

  // A show already on its way to the main thread when "hidden" is applied there does nothing.
  set("hidden");
  set("recording");
  std::promise<void> open;
  shell_->post([&, gate = open.get_future().share()] {
    EXPECT_EQ(gate.wait_for(10s), std::future_status::ready);
    set_overlay_state_with_label_internal(platform_, "hidden", std::nullopt);
  });
  clock_->advance(kOverlayPaintWait);  // the limit posts the show behind the task above
  open.set_value();
  drain();
  EXPECT_FALSE(visible());
  EXPECT_EQ(clock_->pending_tasks(), 0u);
}

TEST_F(Overlay, AShowLetsThePageDrawFirstAndFitsTheWindowToThePill) {
  ASSERT_TRUE(call("overlay_ready"));
  auto window = [&] { return *shell_->window("overlay"); };
  const int prepared = window().prepared;
  const std::string label = "Translating into Portuguese (Brazil)";
  const std::string sent = js_string_literal(label);
  set("recording", label);
  // The hidden window is prepared, so that its page draws the state before it shows.
  EXPECT_EQ(window().prepared, prepared + 1);
  EXPECT_FALSE(window().visible);
  // The page's pill is wider than the window: once painted, the window takes the pill's width
  // (in the window's pixels: the page's at the monitor's scale 2) with room on both sides, and
  // the page paints the state once more at that width.
  ASSERT_TRUE(pill(600));
  const auto sent_before = state_scripts().size();
  paint_all();
  EXPECT_FALSE(window().visible);
  EXPECT_EQ(window().size.width, 332);
  ASSERT_EQ(state_scripts().size(), sent_before + 1);
  EXPECT_EQ(state_scripts().back(), fmt::format("updateState(\"recording\", {}, {})", sent,
                                                OVERLAY_PAINT_TOKEN_COUNTER.load()));
  paint_all();
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(window().size.width, 332);
  EXPECT_EQ(window().position.x, calc_overlay_position(*platform_, 332).x);
  // Shown again with that label, the window has the width at once and the page paints once.
  set("hidden");
  set("recording", label);
  EXPECT_EQ(window().size.width, 332);
  const auto sent_again = state_scripts().size();
  paint_all();
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(state_scripts().size(), sent_again);
  // A shown window changes in place, unprepared; a state whose pill fits shows at its own width.
  set("thinking");
  EXPECT_EQ(window().prepared, prepared + 2);
  ASSERT_TRUE(pill(248));
  set("hidden");
  set("thinking");
  paint_all();
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(window().size.width, 214);
  // A page that never confirms: each of the two waits ends at its own limit.
  set("hidden");
  ASSERT_TRUE(pill(800));
  set("notice", "a longer notice than the window holds");
  advance(kOverlayPaintWait);
  EXPECT_FALSE(window().visible);
  EXPECT_EQ(window().size.width, 432);
  advance(kOverlayPaintWait);
  EXPECT_TRUE(window().visible);
  OVERLAY_PILL_METRICS.set({});
}

TEST_F(Overlay, ALabelChangedInPlaceIsFittedAndTheWindowStaysWithinTheScreen) {
  // A 1366-pixel screen: the window is at most its work area less 24 on each side.
  Screen screen{Rect{0, 0, 1366, 768}, Rect{0, 0, 1366, 740}};
  workspace_->set_screens(std::vector<Screen>{screen});
  workspace_->set_main_screen(screen);
  workspace_->set_mouse(platform::Position{100, 100});
  ASSERT_TRUE(call("overlay_ready"));
  auto window = [&] { return *shell_->window("overlay"); };
  // The page's pill, in its own pixels.
  ASSERT_TRUE(pill(200));
  set("recording");
  paint_all();
  ASSERT_TRUE(window().visible);
  EXPECT_EQ(window().size.width, 214);
  // The page learns how wide its pill may be before each state: (1318 - 2 * 16) window pixels.
  const auto scripts = overlay_scripts();
  const auto sent = std::find(scripts.rbegin(), scripts.rend(), "setPillMaxWidth(2572)");
  ASSERT_NE(sent, scripts.rend());
  EXPECT_TRUE(std::find_if(scripts.rbegin(), sent, [](const std::string& s) {
                return s.starts_with("updateState(\"recording\"");
              }) != sent);

  struct Case {
    const char* label;
    double pill;   // what the page measures, in its pixels
    double width;  // the window's width then
  };
  const Case cases[] = {
      // A longer label while the overlay shows: the window grows to the pill, still centred.
      {"Translating into Portuguese (Brazil)", 600, 332},
      // Longer than the screen holds: the window stays within the work area less the margins.
      {"Not translated \u2014 LLM server returned 400 Bad Request: a very long reason", 4000, 1318},
  };
  for (const Case& c : cases) {
    set("recording", c.label);
    ASSERT_TRUE(pill(c.pill));
    const int prepared = window().prepared;
    paint_all();
    // A wider pill: the window leaves the screen, its page paints at that width, it shows again.
    EXPECT_FALSE(window().visible) << c.label;
    EXPECT_EQ(window().prepared, prepared + 1) << c.label;
    paint_all();
    EXPECT_TRUE(window().visible) << c.label;
    EXPECT_EQ(window().size.width, c.width) << c.label;
    EXPECT_EQ(window().position.x, calc_overlay_position(*platform_, c.width).x) << c.label;
    EXPECT_EQ(LAST_OVERLAY_TARGET_POS.get()->x, window().position.x) << c.label;
  }
  // Short again: the pill stays in the wider window, which stays on the screen where it is.
  const auto wide = window();
  set("recording", "Ask anything");
  ASSERT_TRUE(pill(200));
  paint_all();
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(window().size.width, wide.size.width);
  EXPECT_EQ(window().position.x, wide.position.x);
  EXPECT_EQ(window().prepared, wide.prepared);
  // Shown anew, the window has the short label's width.
  set("hidden");
  set("recording", "Ask anything");
  paint_all();
  EXPECT_EQ(window().size.width, 214);
  // A change that voids the fit before the page painted leaves the window as it was.
  set("recording", "Translating into Japanese");
  ASSERT_TRUE(pill(600));
  set("hidden");
  paint_all();
  EXPECT_FALSE(window().visible);
  EXPECT_EQ(window().size.width, 214);
  OVERLAY_PILL_METRICS.set({});
}

TEST_F(Overlay, ATransientStateHidesItselfUnlessTheOverlayChanged) {
  ASSERT_TRUE(call("overlay_ready"));
  show_transient_overlay_state(platform_, "notice", "No input detected", 1400ms);
  advance(1s);
  set("recording");  // the caller moves the token: the notice's hide is void
  advance(400ms);
  EXPECT_EQ(clock_->pending_tasks(), 1u);  // only the hover loop's next tick: the hide is gone
  EXPECT_TRUE(state_scripts().back().starts_with("updateState(\"recording\""));

  show_transient_overlay_state(platform_, "notice", "No input detected", 1400ms);
  advance(1399ms);
  EXPECT_TRUE(state_scripts().back().starts_with("updateState(\"notice\""));
  advance(1ms);
  EXPECT_EQ(state_scripts().back(), "updateState('hidden')");
}

TEST_F(Overlay, TheResultPanelFollowsTheMouseAndClosesAfterACopy) {
  Screen left{Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}};
  Screen right{Rect{1440, 0, 1920, 1080}, Rect{1440, 0, 1920, 1050}};
  workspace_->set_screens(std::vector<Screen>{left, right});
  workspace_->set_main_screen(left);
  workspace_->set_mouse(platform::Position{100, 100});
  RESULT_OVERLAY_READY = false;
  CURRENT_RESULT_TEXT.set(std::nullopt);
  PENDING_RESULT_TEXT.set("Hello world.");
  ASSERT_TRUE(ensure_result_overlay_window(platform_));
  RESULT_SHOWING = true;
  const int prepared = shell_->window(kResultLabel)->prepared;
  result_overlay_ready(platform_);
  drain();
  // The hidden panel is prepared and shows once its page has painted the text.
  const std::string shown = shell_->window(kResultLabel)->scripts.back();
  const auto token = RESULT_PAINT_TOKEN_COUNTER.load();
  EXPECT_EQ(shown, fmt::format("setResultText(\"Hello world.\"); show({});", token));
  EXPECT_EQ(shell_->window(kResultLabel)->prepared, prepared + 1);
  EXPECT_FALSE(shell_->window(kResultLabel)->visible);
  ASSERT_TRUE(call("result_overlay_state_painted", {{"token", token}}));
  ASSERT_TRUE(eventually([&] { return shell_->window(kResultLabel)->visible; }));

  // The panel moves to the screen under the mouse at once, then every 30 ms.
  auto follows = [&] { return log_.starting_with("Result overlay followed").size(); };
  workspace_->set_mouse(platform::Position{2000, 500});
  advance(0ms);
  EXPECT_EQ(follows(), 1u);
  EXPECT_EQ(shell_->window(kResultLabel)->position.x, 1440 + (1920 - 420) / 2.0);
  workspace_->set_mouse(platform::Position{100, 100});
  advance(29ms);
  EXPECT_EQ(follows(), 1u);
  advance(1ms);
  EXPECT_EQ(follows(), 2u);
  EXPECT_EQ(shell_->window(kResultLabel)->position.x, (1440 - 420) / 2.0);

  // The copy confirmation shows for 600 ms, then the panel closes and the polling ends.
  copy_current_result_text(platform_);
  drain();
  EXPECT_EQ(shell_->window(kResultLabel)->scripts.back(), "setCopySucceeded()");
  advance(599ms);
  EXPECT_TRUE(RESULT_SHOWING.load());
  advance(1ms);
  EXPECT_FALSE(RESULT_SHOWING.load());
  EXPECT_TRUE(logged("Result overlay dismissed"));
  advance(30ms);
  advance(kOverlayPaintWait);  // the show's paint bound, which finds nothing waiting
  EXPECT_EQ(clock_->pending_tasks(), 0u);

  // A page that does not confirm in time: the panel shows when the bound has passed, but
  // nothing of it until the page confirms (then its pill).
  ASSERT_TRUE(call("result_overlay_pill_metrics", {{"left", 0},
                                                   {"top", 0},
                                                   {"width", 420},
                                                   {"height", 48},
                                                   {"radius", 14},
                                                   {"scaleFactor", 2}}));
  auto shape = [&] {
    return shell_->window(kResultLabel)->shape.value_or(std::vector<platform::RoundedRect>{});
  };
  ASSERT_EQ(shape().size(), 1u);
  PENDING_RESULT_TEXT.set("Again.");
  RESULT_SHOWING = true;
  show_pending_result_overlay_if_ready(platform_);
  drain();
  advance(kOverlayPaintWait);
  EXPECT_TRUE(shell_->window(kResultLabel)->visible);
  EXPECT_TRUE(shape().empty());
  ASSERT_TRUE(call("result_overlay_state_painted", {{"token", RESULT_PAINT_TOKEN_COUNTER.load()}}));
  EXPECT_EQ(shape().size(), 1u);
  dismiss_result_overlay(platform_);
  advance(30ms);
  RESULT_PILL_METRICS.set({});
}

TEST_F(Overlay, PreviousFrontmostApplication) {
  workspace_->add_running({"Notes", "com.apple.Notes", 2});
  struct Case {
    platform::RunningApp front;
    bool remembered;
  };
  const Case cases[] = {{{"Notes", "com.apple.Notes", 2}, true},
                        {{"Quelvo", "dev.quelvo.app", 3}, false},
                        // Only our own identifier, exactly, is ourselves.
                        {{"My QUELVO helper", "com.other", 4}, true},
                        {{"Quelvo Tools", "dev.quelvo.app.tools", 6}, true},
                        {{"No id", std::nullopt, 5}, false}};
  for (const auto& c : cases) {
    LAST_FRONTMOST_APP_BUNDLE_ID.set(std::nullopt);
    workspace_->set_frontmost(c.front);
    remember_previous_frontmost_app();
    EXPECT_EQ(LAST_FRONTMOST_APP_BUNDLE_ID.get().has_value(), c.remembered) << *c.front.name;
  }
  // Already in front (in another case): nothing is activated, and the value is gone.
  LAST_FRONTMOST_APP_BUNDLE_ID.set("COM.APPLE.NOTES");
  workspace_->set_frontmost(platform::RunningApp{"Notes", "com.apple.Notes", 2});
  restore_previous_frontmost_app(platform_);
  EXPECT_EQ(LAST_FRONTMOST_APP_BUNDLE_ID.get(), std::nullopt);
  // Two restores in a row: only the first activates.
  LAST_FRONTMOST_APP_BUNDLE_ID.set("com.apple.TextEdit");
  restore_previous_frontmost_app(platform_);
  restore_previous_frontmost_app(platform_);
  shell_->run_sync([] {});
  EXPECT_EQ(workspace_->activations(), std::vector<std::string>{"com.apple.TextEdit"});
}

}  // namespace
}  // namespace quelvo::overlay
