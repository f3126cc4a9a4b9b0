// The status overlay's shows on the real desktop (Xvfb and openbox; with the compositing manager
// named by QUELVO_TEST_COMPOSITOR, if any), in process with the program's own overlay page,
// command table and overlay code, over the main window with a bright page:
// - the screen, taken every 20 ms through a show, shows either nothing of the overlay yet or the
//   new state as it settles: never a blank window, never the state it showed before (the window's
//   first show, and a show after "Thinking"; the result panel's first and second show);
// - the first show, once the page has loaded, waits for its paint no longer than the later ones:
//   the page has drawn before it, and no paint wait runs out its bound; a show made while the
//   program is too busy to draw shows the window below, never an empty pill;
// - a state change of the shown pill shows the state before or the new one in every frame;
// - a show while the main window's page runs a long script paints and shows meanwhile;
// - an over-long notice stays within the screen, cut with an ellipsis, and a long label applied
//   while a short one shows is fitted again;
// - a long Translate label ("Translating into Japanese", "Translating into Portuguese (Brazil)")
//   and the notice of a Translate whose words went in untranslated show whole, in a pill with
//   both round ends.
// QUELVO_SCREENS_DIR names a folder for the pictures of the long labels.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/overlay_desktop.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "overlay/overlay.h"
#include "overlay/result_panel.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
// The desktop harness: pictures, the screen, the driver's waits.
using namespace testing;

std::string desktop_name() {
  const char* compositor = std::getenv("QUELVO_TEST_COMPOSITOR");
  return compositor ? fmt::format("with {}", compositor) : std::string("without a compositor");
}

// How many pixels of `a` are more than `tolerance` apart from `b` in a channel (all of them when
// the pictures differ in size).
long differing(const Picture& a, const Picture& b, int tolerance = 24) {
  if (a.pixels.size() != b.pixels.size()) return static_cast<long>(a.pixels.size()) + 1;
  long n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    if (channel_distance(a.pixels[i], b.pixels[i]) > tolerance) ++n;
  }
  return n;
}

// Takes the screen's `area` every 20 ms on a thread (and a display connection) of its own until
// stopped.
class Frames {
 public:
  explicit Frames(Box area) {
    thread_ = std::thread([this, area] {
      Screen screen;
      while (!stopped_.load()) {
        Picture p = screen.grab(area);
        {
          std::lock_guard lock(mutex_);
          frames_.push_back(std::move(p));
          times_.push_back(std::chrono::steady_clock::now() - start_);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;
  ~Frames() { stop(); }
  std::vector<Picture> stop() {
    stopped_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return std::move(frames_);
  }
  // When each frame was taken, from the start (for the test's report only; nothing is asserted
  // on it).
  std::chrono::steady_clock::duration taken_at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < times_.size() ? times_[i] : std::chrono::steady_clock::duration::zero();
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> times_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<Picture> frames_;
  std::thread thread_;
};

TEST(OverlayShow, EveryFrameOfAShowIsTheNewStateAndALongLabelShowsWholeInARoundPill) {
  testing::OverlayDesktop harness({"/overlay.html", "/result-overlay.html"});
  ASSERT_EQ(harness.error, "");
  auto& p = harness.p;
  auto& shell = harness.shell();
  testing::ProgramCommands program(harness);
  auto visible = [&] { return harness.visible(overlay::kOverlayLabel); };
  const std::string desktop = desktop_name();

  auto failed = harness.run({}, [&](std::vector<std::string>& failures) {
    Screen screen;
    if (!screen.open()) stop("cannot open the display");
    const char* compositor = std::getenv("QUELVO_TEST_COMPOSITOR");
    wait_until(
        fmt::format("GDK to see the screen {}", desktop),
        [&] {
          auto r = shell.post_and_wait<bool>([]() -> Result<bool> {
            return static_cast<bool>(gdk_screen_is_composited(gdk_screen_get_default()));
          });
          return r && *r == (compositor != nullptr);
        },
        20s);
    wait_until(
        "the main window's page to answer", [&] { return harness.clicks() == "0"; }, 60s);
    wait_until("the overlay page to report ready", [] { return overlay::OVERLAY_READY.load(); });
    // The page draws once off the screen after it loaded, as at the program's start-up, before
    // a user's first press.
    wait_until("the overlay page to draw once off the screen",
               [] { return overlay::OVERLAY_WARMED_UP.load(); });
    // ... so its view has drawn content before the first show asks it to.
    auto painted = harness.ask(
        overlay::kOverlayLabel, "painted",
        "performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint')");
    if (!painted || *painted != util::Json(true)) {
      failures.push_back(
          fmt::format("{}: the overlay page had drawn nothing before the first show ({})", desktop,
                      painted ? painted->dump() : "no answer"));
    }
    // Still pictures: no animation and no transition, whatever the frame.
    (void)shell.eval(overlay::kOverlayLabel, "document.documentElement.classList.add('no-motion')");

    // Where the overlay shows, at its widest, with room for a compositor's shadow; the main
    // window's bright page under all of it.
    const double widest = 480;
    const auto at = overlay::calc_overlay_position(*p, widest);
    (void)shell.set_position("main", {std::max(0.0, at.x - 200), std::max(0.0, at.y - 500)});
    const Box area = Box{static_cast<int>(at.x), static_cast<int>(at.y), static_cast<int>(widest),
                         static_cast<int>(overlay::kOverlayHeight)}
                         .grown(30);
    run_command("xdotool mousemove 1 1");
    Picture below;
    if (!wait_for(
            [&] {
              below = screen.grab(area);
              if (below.pixels.empty()) return false;
              for (auto px : below.pixels) {
                if (channel_distance(px, 0xffffff) > 8) return false;
              }
              return true;
            },
            20s)) {
      stop(fmt::format("the main window's page is not under the overlay: {}",
                       keep_picture(below, "overlay-show-below")));
    }

    auto set = [&](const char* name, std::optional<std::string> label) {
      overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
      overlay::set_overlay_state_with_label_internal(p, name, std::move(label));
    };
    // Two pictures in a row that agree, once the state is painted and shown (by `shown`; the
    // status overlay's latest state by default).
    auto settled = [&](const std::string& what, std::function<bool()> shown = {}) {
      const std::uint64_t token = overlay::OVERLAY_PAINT_TOKEN_COUNTER.load();
      if (!shown) {
        shown = [&, token] {
          return visible() && overlay::LAST_PAINTED_OVERLAY_TOKEN.load() >= token;
        };
      }
      wait_until(what + ": the state to be painted and shown", shown);
      Picture now, before;
      if (!wait_for(
              [&] {
                before = std::exchange(now, screen.grab(area));
                return differing(now, below, 8) > 0 && differing(now, before, 0) == 0;
              },
              10s)) {
        stop(fmt::format("{} {}: the overlay never settled: {}", what, desktop,
                         keep_picture(now, "overlay-show-unsettled")));
      }
      return now;
    };
    auto hide = [&](const std::string& what, std::function<void()> take_away = {}) {
      if (take_away) {
        take_away();
      } else {
        set("hidden", std::nullopt);
      }
      wait_until(what + ": the panel to hide",
                 [&] { return !visible() && !harness.visible(overlay::kResultLabel); });
      wait_until(
          what + ": the window below to show again",
          [&] { return differing(screen.grab(area), below, 8) == 0; }, 10s);
    };
    // Takes frames through a show: each one shows either none of the overlay or the state as it
    // settles.
    auto show_through_frames = [&](const std::string& what, const std::function<void()>& show,
                                   std::function<bool()> shown_when = {}) {
      Frames frames(area);
      show();
      Picture shown = settled(what, std::move(shown_when));
      auto taken = frames.stop();
      int overlay_frames = 0;
      for (std::size_t i = 0; i < taken.size(); ++i) {
        const Picture& f = taken[i];
        if (f.pixels.empty()) continue;
        if (differing(f, below, 8) == 0) continue;  // not shown yet
        if (++overlay_frames == 1) {
          fmt::print("{} {}: first shown in frame {} of {}, {:.0f} ms after the show began\n", what,
                     desktop, i, taken.size(),
                     std::chrono::duration<double, std::milli>(frames.taken_at(i)).count());
        }
        if (long off = differing(f, shown); off > 0) {
          failures.push_back(fmt::format(
              "{} {}: frame {} of {} shows neither the window below nor the new state ({} pixels "
              "off): {}; the state: {}",
              what, desktop, i, taken.size(), off,
              keep_picture(f, fmt::format("overlay-flash-{}", i)),
              keep_picture(shown, "overlay-flash-settled")));
          break;
        }
      }
      if (overlay_frames == 0) {
        failures.push_back(fmt::format("{} {}: no frame showed the overlay", what, desktop));
      }
      return shown;
    };

    auto show_state = [&](const char* name, std::optional<std::string> label) {
      return [&set, name, label] { set(name, label); };
    };
    // The window's first show, then a show after "Thinking". Each one's paint wait ends at the
    // page's confirmation: the first show waits no longer than the later ones.
    const std::uint64_t run_out = overlay::OVERLAY_PAINT_WAITS_RUN_OUT.load();
    show_through_frames("the first show", show_state("thinking", std::nullopt));
    if (overlay::OVERLAY_PAINT_WAITS_RUN_OUT.load() != run_out) {
      failures.push_back(
          fmt::format("the first show {}: its paint wait ran out its bound instead "
                      "of ending at the page's confirmation",
                      desktop));
    }
    hide("the first show");

    // A window that comes onto the screen while its program is too busy to draw it again (the
    // main thread held right after the show, as on a loaded machine): X alone decides what shows
    // meanwhile, and that is the window below (or, with a compositor, the drawn pill), never an
    // empty black pill.
    {
      const Picture drawn =
          show_through_frames("before a busy show", show_state("notice", "Busy after the show"));
      (void)shell.post_and_wait<bool>([&]() -> Result<bool> {
        TRY(shell.hide(overlay::kOverlayLabel));
        return true;
      });
      wait_until(
          "the window below to show again after the hide",
          [&] { return differing(screen.grab(area), below, 8) == 0; }, 10s);
      std::promise<void> release;
      std::atomic<bool> shown{false};
      shell.post([&, held = release.get_future().share()] {
        (void)shell.show(overlay::kOverlayLabel);
        gdk_display_flush(gdk_display_get_default());
        shown.store(true);
        (void)held.wait_for(std::chrono::seconds(5));
      });
      wait_until(
          "the busy show to be sent", [&] { return shown.load(); }, 10s);
      for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(50ms);
        const Picture f = screen.grab(area);
        if (differing(f, below, 8) != 0 && differing(f, drawn) != 0) {
          failures.push_back(fmt::format(
              "a show whose program is busy {}: the screen shows neither the window below nor the "
              "drawn pill ({} pixels off): {}",
              desktop, differing(f, drawn), keep_picture(f, "overlay-busy-show")));
          break;
        }
      }
      release.set_value();
      hide("a busy show");
    }

    show_through_frames("a show after Thinking",
                        show_state("recording", "Translating into Japanese"));
    hide("a show after Thinking");

    // A show while the settings window's page is busy (a long script, a large view drawing): the
    // overlay's page paints meanwhile, in a web process apart from that page's, and the pill
    // shows long before the page is done.
    {
      const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(6s * time_scale());
      // The page answers once the script's task ends; the loop begins a moment later, long
      // before the overlay's page could paint the four frames of its confirmation.
      const auto started = harness.ask(
          "main", "busy",
          fmt::format("(() => {{ setTimeout(() => {{ const end = Date.now() + {}; while "
                      "(Date.now() < end) {{}} }}, 0); return true; }})()",
                      busy.count()));
      if (!started) stop("the main window's page did not start its long script");
      const auto since = std::chrono::steady_clock::now();
      set("recording", "While the settings page is busy");
      const std::uint64_t token = overlay::OVERLAY_PAINT_TOKEN_COUNTER.load();
      bool painted = false;
      while (!painted && std::chrono::steady_clock::now() - since < busy / 2) {
        painted = overlay::LAST_PAINTED_OVERLAY_TOKEN.load() >= token && visible();
        std::this_thread::sleep_for(20ms);
      }
      if (!painted) {
        failures.push_back(fmt::format(
            "a show while the settings page is busy {}: the pill was not painted and shown "
            "within {} ms, while that page's script still ran",
            desktop, busy.count() / 2));
      }
      wait_until(
          "the main window's page to answer again", [&] { return harness.clicks() == "0"; }, 60s);
      hide("a show while the settings page is busy");
    }

    // A state change of the shown pill ("Ask anything" to "Thinking", as a recording stops): each
    // frame shows the state before or the new one, never a mix of them or an unpainted part.
    {
      set("recording", "Ask anything");
      const Picture before_change = settled("Ask anything before the change");
      Frames frames(area);
      set("thinking", std::nullopt);
      const Picture after_change = settled("Thinking after the change");
      auto taken = frames.stop();
      for (std::size_t i = 0; i < taken.size(); ++i) {
        const Picture& f = taken[i];
        if (f.pixels.empty()) continue;
        if (differing(f, before_change) == 0 || differing(f, after_change) == 0) continue;
        failures.push_back(
            fmt::format("a state change of the shown pill {}: frame {} of {} shows neither the "
                        "state before nor "
                        "the new one ({} pixels off): {}; before: {}; after: {}",
                        desktop, i, taken.size(), differing(f, after_change),
                        keep_picture(f, fmt::format("overlay-change-{}", i)),
                        keep_picture(before_change, "overlay-change-before"),
                        keep_picture(after_change, "overlay-change-after")));
        break;
      }
      hide("a state change of the shown pill");
    }
    if (overlay::OVERLAY_PAINT_WAITS_RUN_OUT.load() != run_out) {
      failures.push_back(fmt::format("a later show {}: its paint wait ran out its bound", desktop));
    }

    // The result panel's first show (its window is made and its page loads for it), and a
    // second one: each frame shows either the window below or the panel with its text.
    auto show_result = [&](std::string text) {
      return [&p, text = std::move(text)] {
        overlay::PENDING_RESULT_TEXT.set(text);
        overlay::RESULT_SHOWING.store(true);
        if (auto made = overlay::ensure_result_overlay_window(p); !made) {
          stop("the result panel could not be made: " + made.error());
        }
        overlay::show_pending_result_overlay_if_ready(p);
      };
    };
    auto result_shown = [&, before = overlay::RESULT_PAINT_TOKEN_COUNTER.load()] {
      const std::uint64_t token = overlay::RESULT_PAINT_TOKEN_COUNTER.load();
      return token > before && overlay::LAST_PAINTED_RESULT_TOKEN.load() >= token &&
             harness.visible(overlay::kResultLabel);
    };
    auto dismiss_result = [&] { overlay::dismiss_result_overlay(p); };
    show_through_frames("the result panel's first show", show_result("Hello world."), result_shown);
    hide("the result panel's first show", dismiss_result);
    show_through_frames("the result panel's second show", show_result("Hello again."),
                        result_shown);
    hide("the result panel's second show", dismiss_result);

    auto element = [&](const char* id) {
      return element_on_screen(harness, overlay::kOverlayLabel, id);
    };
    // The long labels: Translate's with the longest target names, and the notice beside a
    // Translate whose words went in untranslated.
    struct LongLabel {
      const char* state;
      std::string label;
      const char* picture;
      bool in_place = false;  // applied while the overlay already shows a short label
    };
    const LongLabel labels[] = {
        {"recording", "Translating into Japanese", "overlay-translate-japanese"},
        {"recording", "Translating into Portuguese (Brazil)", "overlay-translate-portuguese"},
        {"notice", "Not translated \u2014 no language model is selected", "overlay-not-translated"},
        {"recording", "Translating into Portuguese (Brazil)", "overlay-translate-in-place", true},
    };
    for (const LongLabel& shown_label : labels) {
      const std::string& label = shown_label.label;
      if (shown_label.in_place) {
        set(shown_label.state, "Ask anything");
        (void)settled("Ask anything");
      }
      set(shown_label.state, label);
      Picture now = settled(label);
      if (shown_label.in_place) {
        wait_until(label + ": the shown overlay to be fitted to the label", [&] {
          auto size = shell.outer_size(overlay::kOverlayLabel);
          return size && size->width > overlay::kOverlayWidth;
        });
        now = settled(label + " (fitted in place)");
      }
      auto pill = element("pill");
      auto text = element("label");
      auto window = shell.outer_position(overlay::kOverlayLabel);
      auto size = shell.outer_size(overlay::kOverlayLabel);
      if (!pill || !text || !window || !size)
        stop(label + ": the overlay's rectangles are unknown");
      const std::string picture = keep_picture(now, shown_label.picture);
      if (const char* screens = std::getenv("QUELVO_SCREENS_DIR")) {
        std::filesystem::create_directories(screens);
        save_png(now, std::filesystem::path(screens) / fmt::format("{}.png", shown_label.picture));
      }
      // The label inside the pill, the pill inside the window.
      const Box win{static_cast<int>(window->x), static_cast<int>(window->y),
                    static_cast<int>(size->width), static_cast<int>(size->height)};
      if (text->x < pill->x || text->x + text->width > pill->x + pill->width ||
          pill->x < win.x + 6 || pill->x + pill->width > win.x + win.width - 6) {
        failures.push_back(fmt::format(
            "{} {}: the label ({},{} {}x{}) or the pill ({},{} {}x{}) does not fit the window "
            "({},{} {}x{}): {}",
            label, desktop, text->x, text->y, text->width, text->height, pill->x, pill->y,
            pill->width, pill->height, win.x, win.y, win.width, win.height, picture));
      }
      // By the pixels: both ends of the pill show it at mid-height, its four corners are cut
      // round (the window below shows there), and beside each end the window below shows.
      const int mid = pill->y + pill->height / 2;
      auto shows_pill = [&](int x, int y) {
        return now.box.contains(x, y) && channel_distance(now.at(x, y), below.at(x, y)) > 64;
      };
      auto shows_below = [&](int x, int y) {
        return now.box.contains(x, y) && channel_distance(now.at(x, y), below.at(x, y)) <= 8;
      };
      const int left = pill->x, right = pill->x + pill->width - 1;
      const int top = pill->y, bottom = pill->y + pill->height - 1;
      const bool ends = shows_pill(left + 3, mid) && shows_pill(right - 3, mid);
      const bool round = shows_below(left + 1, top + 1) && shows_below(right - 1, top + 1) &&
                         shows_below(left + 1, bottom - 1) && shows_below(right - 1, bottom - 1);
      const bool beside = shows_below(left - 3, mid) && shows_below(right + 3, mid);
      if (!ends || !round || !beside) {
        failures.push_back(fmt::format(
            "{} {}: the pill is not whole with round ends on the screen (ends {}, round corners "
            "{}, the window below beside it {}): {}",
            label, desktop, ends, round, beside, picture));
      }
      hide(label);
    }

    // A notice longer than the screen holds (an LLM server's long reason): the window stays
    // within the screen less its margins, and the label is cut with an ellipsis in the pill.
    {
      const std::string label = "Not translated \u2014 LLM server returned 400 Bad Request: " +
                                std::string("the request exceeds the available context size ") +
                                std::string(400, 'x');
      set("notice", label);
      (void)settled("the over-long notice");
      const Box bounds = screen.bounds();
      const Picture whole = screen.grab(Box{bounds.x, area.y, bounds.width, area.height});
      const std::string picture = keep_picture(whole, "overlay-not-translated-long");
      auto pill = element("pill");
      auto window = shell.outer_position(overlay::kOverlayLabel);
      auto size = shell.outer_size(overlay::kOverlayLabel);
      auto cut = harness.ask(overlay::kOverlayLabel, "cut",
                             "(() => { const l = document.getElementById('label'); return "
                             "l.scrollWidth > l.clientWidth && getComputedStyle(l).textOverflow "
                             "=== 'ellipsis'; })()");
      if (!pill || !window || !size || !cut) stop("the over-long notice's rectangles are unknown");
      const int margin = static_cast<int>(overlay::kScreenMargin);
      const int left = static_cast<int>(window->x), right = left + static_cast<int>(size->width);
      if (left < bounds.x + margin - 1 || right > bounds.x + bounds.width - margin + 1 ||
          pill->x < left || pill->x + pill->width > right || *cut != util::Json(true)) {
        failures.push_back(fmt::format(
            "the over-long notice {}: the window ({} to {}) is not within the screen ({} wide) "
            "less {} a side, or the pill ({}, {} wide) not in it, or the label not cut ({}): {}",
            desktop, left, right, bounds.width, margin, pill->x, pill->width, cut->dump(),
            picture));
      }
      if (const char* screens = std::getenv("QUELVO_SCREENS_DIR")) {
        save_png(whole, std::filesystem::path(screens) / "overlay-not-translated-long.png");
      }
      hide("the over-long notice");
    }
  });
  EXPECT_EQ(failed, std::vector<std::string>{});
}

}  // namespace
}  // namespace quelvo
