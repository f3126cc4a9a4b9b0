// The status overlay on the real desktop (Xvfb and openbox; with the compositing manager that the
// desktop runs, if any, named by QUELVO_TEST_COMPOSITOR), in process with the program's own
// overlay page, command table and overlay code, over the main window with a bright page. The
// screen is read back from X in device pixels:
// - in every state, each pixel around the pill (and around its close button while that shows)
//   is the pixel of the window below, with and without a compositor, shadows included, from the
//   window's very first show on (the first state checked is its first map, where a compositor
//   that draws shadows draws a rectangular one if it takes the window as unshaped);
// - once the overlay hides, the window below shows again where it was;
// - with the pointer moved onto the overlay, its close button shows whole, at any GDK scale
//   (the desktop test runs once more with GDK_SCALE=2);
// - its window is of a notification bubble's type.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/overlay_desktop.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "overlay/click_capture.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using testing::Box;
using testing::channel_distance;
using testing::element_on_screen;
using testing::keep_picture;
using testing::Picture;
using testing::run_command;
using testing::Screen;
using testing::stop;
using testing::wait_for;
using testing::wait_until;

// The pixels of `now` outside every box of `shown` that differ from `below`.
struct Mismatch {
  long count = 0;
  int x = 0, y = 0;
  std::uint32_t got = 0, want = 0;
};
Mismatch around(const Picture& now, const Picture& below, const std::vector<Box>& shown) {
  Mismatch m;
  if (now.pixels.size() != below.pixels.size()) {
    m.count = -1;
    return m;
  }
  for (int y = now.box.y; y < now.box.y + now.box.height; ++y) {
    for (int x = now.box.x; x < now.box.x + now.box.width; ++x) {
      bool inside = false;
      for (const auto& b : shown) inside = inside || b.contains(x, y);
      if (inside || channel_distance(now.at(x, y), below.at(x, y)) <= 8) continue;
      if (m.count++ == 0) m = {1, x, y, now.at(x, y), below.at(x, y)};
    }
  }
  return m;
}

TEST(OverlayShape, AroundThePillTheWindowBelowShowsAndItShowsAgainOnceTheOverlayHides) {
  // The main window shows a bright page; the overlay page and the page API are the program's own.
  testing::OverlayDesktop harness({"/overlay.html"});
  ASSERT_EQ(harness.error, "");
  auto& p = harness.p;
  auto& shell = harness.shell();
  testing::ProgramCommands program(harness, [](platform::Invocation& inv) {
    if (inv.command != "get_app_enabled") return false;
    inv.resolve(true);
    return true;
  });
  auto visible = [&](std::string_view label) { return harness.visible(label); };
  const char* compositor = std::getenv("QUELVO_TEST_COMPOSITOR");
  const std::string desktop =
      compositor ? fmt::format("with {}", compositor) : std::string("without a compositor");

  auto failed = harness.run({}, [&](std::vector<std::string>& failures) {
    Screen screen;
    if (!screen.open()) stop("cannot open the display");
    auto composited = [&] {
      auto r = shell.post_and_wait<bool>([]() -> Result<bool> {
        return static_cast<bool>(gdk_screen_is_composited(gdk_screen_get_default()));
      });
      return r && *r;
    };
    wait_until(
        fmt::format("GDK to see the screen {}", desktop),
        [&] { return composited() == (compositor != nullptr); }, 20s);
    auto scale_r = shell.post_and_wait<int>(
        []() -> Result<int> { return gdk_window_get_scale_factor(gdk_get_default_root_window()); });
    const int scale = scale_r ? *scale_r : 1;
    wait_until(
        "the main window's page to answer",
        [&] { return visible("main") && harness.clicks() == "0"; }, 60s);
    wait_until("the overlay page to report ready", [] { return overlay::OVERLAY_READY.load(); });

    // Where the overlay shows (logical pixels), and the main window under it.
    const auto at = overlay::calc_overlay_position(*p, overlay::kOverlayWidth);
    (void)shell.set_position("main", {std::max(0.0, at.x - 300), std::max(0.0, at.y - 500)});
    const Box window{static_cast<int>(at.x) * scale, static_cast<int>(at.y) * scale,
                     static_cast<int>(overlay::kOverlayWidth) * scale,
                     static_cast<int>(overlay::kOverlayHeight) * scale};
    // Around it, far enough for a compositor's shadow.
    const Box area = window.grown(40 * scale);
    // The pointer rests away from the overlay.
    run_command("xdotool mousemove 1 1");
    Picture below;
    // The page is painted white where the overlay shows. Until WebKit has painted it after the
    // move, the bare window shows there in the theme's grey, which is bright too.
    auto painted = [](const Picture& p, Box b) {
      for (int y = b.y; y < b.y + b.height; ++y) {
        for (int x = b.x; x < b.x + b.width; ++x) {
          if (channel_distance(p.at(x, y), 0xffffff) > 8) return false;
        }
      }
      return true;
    };
    if (!wait_for(
            [&] {
              below = screen.grab(area);
              return !below.pixels.empty() && painted(below, window);
            },
            20s)) {
      stop(fmt::format("the main window's page is not under the overlay: {}",
                       keep_picture(below, "overlay-below")));
    }

    // The page's rectangles of an element of the overlay, on the screen in device pixels.
    auto element = [&](const char* id) {
      return element_on_screen(harness, overlay::kOverlayLabel, id, scale);
    };
    // Waits until every pixel around the shown elements (measured anew each time, grown by 2
    // device pixels for their smoothed edges) is that of the window below, and the pill (the
    // first element) itself shows.
    auto check_around = [&](const std::string& what, std::vector<const char*> ids) {
      Picture now;
      Mismatch m;
      bool pill_shows = false;
      bool ok = wait_for(
          [&] {
            std::vector<Box> shown;
            for (const char* id : ids) {
              auto b = element(id);
              if (!b) return false;
              shown.push_back(b->grown(2));
            }
            now = screen.grab(area);
            m = around(now, below, shown);
            const Box& pill = shown.front();
            pill_shows = !now.pixels.empty() &&
                         pill.contains(pill.x + pill.width / 2, pill.y + 6) &&
                         now.box.contains(pill.x + pill.width / 2, pill.y + 6) &&
                         channel_distance(now.at(pill.x + pill.width / 2, pill.y + 6),
                                          below.at(pill.x + pill.width / 2, pill.y + 6)) > 64;
            return m.count == 0 && pill_shows;
          },
          10s);
      if (ok) return;
      failures.push_back(fmt::format(
          "{} {}: {} pixels around it are not those of the window below (first at {},{}: "
          "#{:06x} instead of #{:06x}){}; screen {}, below {}",
          what, desktop, m.count, m.x, m.y, m.got, m.want, pill_shows ? "" : ", no pill shows",
          keep_picture(now, "overlay-" + what), keep_picture(below, "overlay-below")));
    };
    auto hide_and_check = [&](const std::string& what) {
      overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
      overlay::set_overlay_state_with_label_internal(p, "hidden", std::nullopt);
      wait_until(what + ": the overlay to hide", [&] { return !visible(overlay::kOverlayLabel); });
      Picture now;
      Mismatch m;
      if (!wait_for(
              [&] {
                now = screen.grab(area);
                m = around(now, below, {});
                return m.count == 0;
              },
              10s)) {
        failures.push_back(fmt::format(
            "after {} {}: {} pixels where the overlay was are not those of the window below "
            "(first at {},{}: #{:06x} instead of #{:06x}); screen {}",
            what, desktop, m.count, m.x, m.y, m.got, m.want, keep_picture(now, "overlay-hidden")));
      }
    };
    auto show = [&](const char* state_name) {
      overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
      overlay::set_overlay_state_with_label_internal(p, state_name, std::nullopt);
      std::uint64_t token = overlay::OVERLAY_PAINT_TOKEN_COUNTER.load();
      wait_until(fmt::format("the {} state to be painted and shown", state_name), [&] {
        return visible(overlay::kOverlayLabel) &&
               overlay::LAST_PAINTED_OVERLAY_TOKEN.load() >= token;
      });
    };

    // A notification bubble's window type, which compositors neither frame nor shadow.
    if (auto type = run_command("xprop -name 'Quelvo Overlay' _NET_WM_WINDOW_TYPE");
        type.find("_NET_WM_WINDOW_TYPE_NOTIFICATION") == std::string::npos) {
      failures.push_back("the overlay's window type is not a notification's: " + type);
    }

    // The first state is the window's first show.
    for (const char* state_name : {"recording", "thinking", "no-model"}) {
      show(state_name);
      check_around(state_name, {"pill"});
      hide_and_check(state_name);
    }

    // The pointer moved onto the overlay shows the close button, whole: the window shows it too.
    show("recording");
    auto pill = element("pill");
    if (!pill) stop("the pill's rectangle is unknown");
    int px = pill->x + pill->width / 2, py = pill->y + pill->height / 2;
    run_command(fmt::format("xdotool mousemove {} {}", px, py));
    run_command(fmt::format("xdotool mousemove {} {}", px + 4, py));
    if (!wait_for(
            [] {
              auto m = overlay::OVERLAY_CLOSE_BUTTON_METRICS.get();
              return m.visible && m.width >= 18 && m.height >= 18;
            },
            20s)) {
      auto m = overlay::OVERLAY_CLOSE_BUTTON_METRICS.get();
      failures.push_back(fmt::format(
          "the close button did not show whole with the pointer on the overlay at GDK scale {} "
          "(visible {}, {}x{})",
          scale, m.visible, m.width, m.height));
    } else if (auto button = element("closeBtn")) {
      check_around("recording with its close button", {"pill", "closeBtn"});
      Picture now = screen.grab(area);
      // Beside its "x", inside its circle.
      int bx = button->x + button->width - 4 * scale, by = button->y + button->height / 2;
      if (channel_distance(now.at(bx, by), below.at(bx, by)) <= 64) {
        failures.push_back(fmt::format("the close button does not show {}: {}", desktop,
                                       keep_picture(now, "overlay-close-button")));
      }
    }
    run_command("xdotool mousemove 1 1");
    hide_and_check("recording with its close button");
  });
  EXPECT_EQ(failed, std::vector<std::string>{});
}

}  // namespace
}  // namespace quelvo
