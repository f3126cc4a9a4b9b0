// The real GTK shell under Xvfb and openbox, in process: the main window with the settings page
// and the status overlay created by the overlay code itself. Shown over the page's button, the
// overlay lets a real pointer click (xdotool) through to the page below.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gdk/gdk.h>

#include "e2e/in_process_desktop.h"
#include "lib/app_config.h"
#include "overlay/overlay.h"
#include "platform/linux/linux_backend.h"
#include "platform/platform.h"
#include "util/expected.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using testing::Probe;
using testing::run_command;
using testing::wait_for;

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
  platform::register_linux_backend();
  auto created = platform::create("linux");
  ASSERT_TRUE(created) << created.error();
  auto p = *created;
  platform::install(p);
  auto& shell = *p->shell;
  auto context = build_context();
  // The settings window shows a page with one button that counts its clicks; the overlay and the
  // page API are the program's own.
  auto page_stream = testing::brotli(testing::kProbePage);
  auto script_stream = testing::brotli(testing::kProbeScript);
  const auto& real = platform::embedded_assets();
  std::vector<platform::AssetEntry> entries{{"/index.html", page_stream, {}},
                                            {"/probe.js", script_stream, {}}};
  for (const auto& e : real.entries()) {
    if (e.path == "/overlay.html" || e.path == platform::kPageApiAsset) entries.push_back(e);
  }
  platform::AssetTable table{entries};
  context.pages.assets = &table;
  shell.set_page_context(context.pages);

  Probe probe;
  // The page's own commands, as far as the stand-in page and this test use them.
  shell.set_command_handler([&probe](platform::Invocation& inv) {
    if (inv.command == "get_app_enabled") {
      inv.resolve(true);
      return true;
    }
    if (inv.command == "probe") {
      probe.put(inv.args->at("name").get<std::string>(), inv.args->at("value"));
      inv.resolve(nullptr);
      return true;
    }
    if (inv.command == "overlay_ready" || inv.command == "overlay_state_painted") {
      inv.resolve(nullptr);
      return true;
    }
    return false;
  });
  auto ask_page = [&shell](const std::string& name, const std::string& expression) {
    (void)shell.eval("main", fmt::format("window.__QUELVO__.invoke('probe', {{name: '{}', "
                                         "value: {}}})",
                                         name, expression));
  };

  std::promise<std::string> outcome;
  auto result = outcome.get_future();
  std::thread driver([&] {
    auto done = [&](std::string failure) {
      outcome.set_value(std::move(failure));
      shell.request_exit();
    };
    if (!wait_for([] { return map_state("Quelvo") == "IsViewable"; })) {
      return done("the main window was never shown");
    }
    // The page has rendered once its first command was answered and its text shows it.
    if (!wait_for([&] {
          ask_page("text", "document.body.innerText");
          auto t = probe.get("text");
          return t && t->get<std::string>().find("probe") != std::string::npos;
        })) {
      return done("the page never rendered");
    }
    // The button's centre on the screen: the page's viewport starts at the window's client area.
    ask_page("rect",
             "(() => { const r = document.getElementById('probe').getBoundingClientRect();"
             " return {x: r.x + r.width / 2 + window.screenX, y: r.y + r.height / 2 +"
             " window.screenY}; })()");
    if (!wait_for([&] { return probe.get("rect").has_value(); })) return done("no button rect");
    auto rect = *probe.get("rect");
    double x = rect["x"].get<double>(), y = rect["y"].get<double>();
    // The overlay's centre over the button, shown as the overlay code shows it.
    (void)shell.set_position(overlay::kOverlayLabel,
                             {x - overlay::kOverlayWidth / 2, y - overlay::kOverlayHeight / 2});
    // No state is shown, so the page reports no pill to shape the window to: it shows whole.
    (void)shell.set_shape(overlay::kOverlayLabel,
                          {{{0, 0, overlay::kOverlayWidth, overlay::kOverlayHeight}, 0}});
    overlay::show_overlay_window_without_activation(p, overlay::kOverlayLabel);
    if (!wait_for([] { return map_state("Quelvo Overlay") == "IsViewable"; })) {
      return done("the overlay was never shown");
    }
    auto click = [&] {
      run_command(
          fmt::format("xdotool mousemove {} {} click 1", static_cast<int>(x), static_cast<int>(y)));
    };
    auto clicks = [&] {
      ask_page("clicks", "document.getElementById('clicks').textContent");
      std::this_thread::sleep_for(300ms);
      auto c = probe.get("clicks");
      return c ? c->get<std::string>() : std::string("?");
    };
    // From this thread the change is only queued for the main thread; it is applied there and
    // the X server has taken it (a round trip) before the click, which comes over another
    // connection.
    auto ignore_cursor_events = [&](bool ignore) {
      return shell.post_and_wait<bool>([&]() -> Result<bool> {
        TRY(shell.set_ignore_cursor_events(overlay::kOverlayLabel, ignore));
        gdk_display_sync(gdk_display_get_default());
        return true;
      });
    };
    // While the overlay takes cursor events it is the window under the pointer: the click stops
    // there. That proves it covers the button.
    if (auto r = ignore_cursor_events(false); !r) return done(r.error());
    click();
    if (auto c = clicks(); c != "0") return done("the overlay did not cover the button: " + c);
    // Ignoring cursor events, as the overlay code sets it, the click passes through.
    if (auto r = ignore_cursor_events(true); !r) return done(r.error());
    click();
    if (!wait_for([&] { return clicks() == "1"; })) {
      return done("the click did not reach the button below the overlay");
    }
    done("");
  });

  auto code = shell.run(
      [&]() -> Status {
        for (const auto& w : context.windows) TRY(shell.create_window(w));
        TRY(shell.show("main"));
        overlay::ensure_overlay_window(p);
        return {};
      },
      [](platform::RunEvent) {});
  driver.join();
  ASSERT_TRUE(code) << code.error();
  auto failure = result.get();
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace quelvo
