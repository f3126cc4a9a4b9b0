// The real GTK shell under Xvfb and openbox, in process: the main window with the settings page
// and the status overlay created by the overlay code itself. Shown over the page's button, the
// overlay lets a real pointer click (xdotool) through to the page below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gdk/gdk.h>

#include "e2e/overlay_desktop.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using testing::run_command;
using testing::stop;
using testing::wait_until;

// "IsViewable", "IsUnMapped", ... of the X window titled exactly `name`.
std::string map_state(const std::string& name) {
  auto tree = run_command("xwininfo -root -tree");
  auto at = tree.find("\"" + name + "\":");
  if (at == std::string::npos) return "missing";
  auto line_start = tree.rfind('\n', at);
  auto id = tree.substr(line_start + 1, at - line_start - 1);
  auto info = run_command("xwininfo -id " + id);
  auto m = info.find("Map State: ");
  return m == std::string::npos ? "unknown" : info.substr(m + 11, info.find('\n', m) - m - 11);
}

TEST(OverlayClickThrough, AClickOnTheShownOverlayReachesTheWindowBelow) {
  // The settings window shows a page with one button that counts its clicks; the overlay and the
  // page API are the program's own.
  testing::OverlayDesktop desktop({"/overlay.html"});
  ASSERT_EQ(desktop.error, "");
  auto& p = desktop.p;
  auto& shell = desktop.shell();
  // The page's own commands, as far as the stand-in page and this test use them.
  desktop.handle([](platform::Invocation& inv) {
    if (inv.command == "get_app_enabled") {
      inv.resolve(true);
      return true;
    }
    if (inv.command == "overlay_ready" || inv.command == "overlay_state_painted") {
      inv.resolve(nullptr);
      return true;
    }
    return false;
  });

  auto failures = desktop.run({}, [&](std::vector<std::string>&) {
    wait_until("the main window to be shown", [] { return map_state("Quelvo") == "IsViewable"; });
    // The page has rendered once its first command was answered and its text shows it.
    wait_until("the page to render its button", [&] {
      auto t = desktop.ask("main", "text", "document.body.innerText");
      return t && t->get<std::string>().find("probe") != std::string::npos;
    });
    // The button's centre on the screen: the page's viewport starts at the window's client area.
    auto button = desktop.probe_button();
    if (!button) stop("the page gave no rectangle of its button");
    const double x = button->x, y = button->y;
    // The overlay's centre over the button, shown as the overlay code shows it.
    (void)shell.set_position(overlay::kOverlayLabel,
                             {x - overlay::kOverlayWidth / 2, y - overlay::kOverlayHeight / 2});
    // No state is shown, so the page reports no pill to shape the window to: it shows whole.
    (void)shell.set_shape(overlay::kOverlayLabel,
                          {{{0, 0, overlay::kOverlayWidth, overlay::kOverlayHeight}, 0}});
    overlay::show_overlay_window_without_activation(p, overlay::kOverlayLabel);
    wait_until("the overlay to be shown",
               [] { return map_state("Quelvo Overlay") == "IsViewable"; });
    auto click = [&] {
      run_command(
          fmt::format("xdotool mousemove {} {} click 1", static_cast<int>(x), static_cast<int>(y)));
    };
    // From this thread the change is only queued for the main thread; it is applied there and
    // the X server has taken it (a round trip) before the click, which comes over another
    // connection.
    auto ignore_cursor_events = [&](bool ignore) {
      auto r = shell.post_and_wait<bool>([&]() -> Result<bool> {
        TRY(shell.set_ignore_cursor_events(overlay::kOverlayLabel, ignore));
        gdk_display_sync(gdk_display_get_default());
        return true;
      });
      if (!r) stop(r.error());
    };
    // While the overlay takes cursor events it is the window under the pointer: the click stops
    // there. That proves it covers the button.
    ignore_cursor_events(false);
    click();
    if (auto c = desktop.clicks(); c != "0") stop("the overlay did not cover the button: " + c);
    // Ignoring cursor events, as the overlay code sets it, the click passes through.
    ignore_cursor_events(true);
    click();
    wait_until("the click to reach the button below the overlay",
               [&] { return desktop.clicks() == "1"; });
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace quelvo
