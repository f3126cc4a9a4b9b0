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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "e2e/in_process_desktop.h"
#include "lib/app_config.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "overlay/click_capture.h"
#include "overlay/overlay.h"
#include "platform/linux/linux_backend.h"
#include "platform/platform.h"
#include "util/expected.h"

// Last, and its macro of the same name as the program's Status undone.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using testing::Probe;
using testing::run_command;
using testing::wait_for;

// A rectangle of the screen in device pixels.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
  Box grown(int by) const { return {x - by, y - by, width + 2 * by, height + 2 * by}; }
};

// What X shows in a rectangle of the screen: 0xRRGGBB per pixel, row by row.
struct Picture {
  Box box;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>((y - box.y) * box.width + (x - box.x))];
  }
};

int channel_distance(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift : {0, 8, 16}) {
    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) -
                                     static_cast<int>((b >> shift) & 0xFF)));
  }
  return worst;
}

// Reads the screen over a display connection of the test's own.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }
  Box bounds() const {
    return {0, 0, DisplayWidth(display_, DefaultScreen(display_)),
            DisplayHeight(display_, DefaultScreen(display_))};
  }
  Picture grab(Box b) const {
    Box s = bounds();
    int x0 = std::max(b.x, 0), y0 = std::max(b.y, 0);
    int x1 = std::min(b.x + b.width, s.width), y1 = std::min(b.y + b.height, s.height);
    Picture p{{x0, y0, x1 - x0, y1 - y0}, {}};
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x0, y0, static_cast<unsigned>(x1 - x0),
                  static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!image) return p;
    auto component = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
      if (!mask) return 0;
      int shift = 0;
      while (!((mask >> shift) & 1)) ++shift;
      unsigned long value = (pixel & mask) >> shift, top = mask >> shift;
      return static_cast<std::uint32_t>(value * 255 / top);
    };
    p.pixels.reserve(static_cast<std::size_t>(p.box.width * p.box.height));
    for (int y = 0; y < p.box.height; ++y) {
      for (int x = 0; x < p.box.width; ++x) {
        unsigned long v = XGetPixel(image, x, y);
        p.pixels.push_back(component(v, image->red_mask) << 16 |
                           component(v, image->green_mask) << 8 | component(v, image->blue_mask));
      }
    }
    XDestroyImage(image);
    return p;
  }

 private:
  Display* display_;
};

// Keeps a picture as a PNG file in the test's working folder, for a failure's message.
std::string keep(const Picture& p, const std::string& name) {
  if (p.pixels.empty()) return "(no picture)";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, p.box.width, p.box.height);
  for (int y = 0; y < p.box.height; ++y) {
    guchar* row = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf);
    for (int x = 0; x < p.box.width; ++x) {
      std::uint32_t v = p.pixels[static_cast<std::size_t>(y * p.box.width + x)];
      row[3 * x] = static_cast<guchar>(v >> 16);
      row[3 * x + 1] = static_cast<guchar>(v >> 8);
      row[3 * x + 2] = static_cast<guchar>(v);
    }
  }
  const char* compositor = std::getenv("QUELVO_TEST_COMPOSITOR");
  const char* scale = std::getenv("GDK_SCALE");
  std::string path = fmt::format("{}-{}-{}.png", name, compositor ? compositor : "plain",
                                 scale ? scale : "1");
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return std::filesystem::absolute(path).string();
}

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
  platform::register_linux_backend();
  auto created = platform::create("linux");
  ASSERT_TRUE(created) << created.error();
  auto p = *created;
  platform::install(p);
  auto& shell = *p->shell;
  auto context = build_context();
  // The main window shows a bright page; the overlay page and the page API are the program's own.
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

  auto state = std::make_shared<AppState>();
  AppHandle app{p};
  commands::AsyncWorkers pool("e2e", 2);
  Probe probe;
  commands::Context command_context{app, state};
  shell.set_command_handler([&](platform::Invocation& inv) {
    if (inv.command == "probe") {
      probe.put(inv.args->at("name").get<std::string>(), inv.args->at("value"));
      inv.resolve(nullptr);
      return true;
    }
    if (inv.command == "get_app_enabled") {
      inv.resolve(true);
      return true;
    }
    return commands::invoke_handler(command_context, inv, pool);
  });
  auto ask = [&](std::string_view window, const std::string& name,
                 const std::string& expression) -> std::optional<util::Json> {
    (void)probe.take(name);
    (void)shell.eval(window, fmt::format("window.__QUELVO__.invoke('probe', {{name: '{}', "
                                         "value: {}}})",
                                         name, expression));
    std::optional<util::Json> v;
    wait_for([&] { return (v = probe.take(name)).has_value(); }, 5s);
    return v;
  };
  auto visible = [&](std::string_view label) {
    auto v = shell.is_visible(label);
    return v && *v;
  };
  const char* compositor = std::getenv("QUELVO_TEST_COMPOSITOR");
  const std::string desktop =
      compositor ? fmt::format("with {}", compositor) : std::string("without a compositor");

  std::promise<std::vector<std::string>> outcome;
  auto result = outcome.get_future();
  std::thread driver([&] {
    std::vector<std::string> failures;
    auto done = [&] {
      outcome.set_value(failures);
      shell.request_exit();
    };
    auto fatal = [&](std::string what) {
      failures.push_back(std::move(what));
      done();
    };
    Screen screen;
    if (!screen.open()) return fatal("cannot open the display");
    auto composited = [&] {
      auto r = shell.post_and_wait<bool>([]() -> Result<bool> {
        return static_cast<bool>(gdk_screen_is_composited(gdk_screen_get_default()));
      });
      return r && *r;
    };
    if (!wait_for([&] { return composited() == (compositor != nullptr); }, 20s)) {
      return fatal(fmt::format("GDK never saw the screen {}", desktop));
    }
    auto scale_r = shell.post_and_wait<int>(
        []() -> Result<int> { return gdk_window_get_scale_factor(gdk_get_default_root_window()); });
    const int scale = scale_r ? *scale_r : 1;
    if (!wait_for([&] {
          auto c = ask("main", "clicks", "document.getElementById('clicks').textContent");
          return visible("main") && c && *c == "0";
        })) {
      return fatal("the main window's page never answered");
    }
    if (!wait_for([] { return overlay::OVERLAY_READY.load(); })) {
      return fatal("the overlay page never reported ready");
    }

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
    if (!wait_for([&] {
          below = screen.grab(area);
          return !below.pixels.empty() && painted(below, window);
        })) {
      return fatal(fmt::format("the main window's page is not under the overlay: {}",
                               keep(below, "overlay-below")));
    }

    // The page's rectangles of an element of the overlay, on the screen in device pixels.
    auto element = [&](const char* id) -> std::optional<Box> {
      auto r = ask(overlay::kOverlayLabel, id,
                   fmt::format("(() => {{ const r = document.getElementById('{}')"
                               ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; "
                               "}})()",
                               id));
      auto origin = shell.outer_position(overlay::kOverlayLabel);
      if (!r || !origin) return std::nullopt;
      auto v = [&](int i) { return (*r)[static_cast<std::size_t>(i)].get<double>(); };
      int x = static_cast<int>(std::floor((origin->x + v(0)) * scale));
      int y = static_cast<int>(std::floor((origin->y + v(1)) * scale));
      return Box{x, y, static_cast<int>(std::ceil((origin->x + v(0) + v(2)) * scale)) - x,
                 static_cast<int>(std::ceil((origin->y + v(1) + v(3)) * scale)) - y};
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
          keep(now, "overlay-" + what), keep(below, "overlay-below")));
    };
    auto hide_and_check = [&](const std::string& what) {
      overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
      overlay::set_overlay_state_with_label_internal(p, "hidden", std::nullopt);
      if (!wait_for([&] { return !visible(overlay::kOverlayLabel); })) {
        failures.push_back(what + ": the overlay did not hide");
        return;
      }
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
            what, desktop, m.count, m.x, m.y, m.got, m.want, keep(now, "overlay-hidden")));
      }
    };
    auto show = [&](const char* state_name) {
      overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
      overlay::set_overlay_state_with_label_internal(p, state_name, std::nullopt);
      std::uint64_t token = overlay::OVERLAY_PAINT_TOKEN_COUNTER.load();
      return wait_for([&] {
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
      if (!show(state_name)) {
        failures.push_back(fmt::format("{}: the state was never painted and shown", state_name));
        continue;
      }
      check_around(state_name, {"pill"});
      hide_and_check(state_name);
    }

    // The pointer moved onto the overlay shows the close button, whole: the window shows it too.
    if (!show("recording")) return fatal("the recording state did not show again");
    auto pill = element("pill");
    if (!pill) return fatal("the pill's rectangle is unknown");
    int px = pill->x + pill->width / 2, py = pill->y + pill->height / 2;
    run_command(fmt::format("xdotool mousemove {} {}", px, py));
    run_command(fmt::format("xdotool mousemove {} {}", px + 4, py));
    if (!wait_for([] {
          auto m = overlay::OVERLAY_CLOSE_BUTTON_METRICS.get();
          return m.visible && m.width >= 18 && m.height >= 18;
        })) {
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
                                       keep(now, "overlay-close-button")));
      }
    }
    run_command("xdotool mousemove 1 1");
    hide_and_check("recording with its close button");
    done();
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
  EXPECT_EQ(result.get(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quelvo
