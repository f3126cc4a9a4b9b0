#pragma once
// The overlay tests' desktop: the real GTK shell of the Linux backend in the test's own process,
// with the probe page in the main window and the program's own overlay pages, and a driver
// thread that runs the test while the main thread runs the shell's loop. The screen is read back
// from X in device pixels.
#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/in_process_desktop.h"
#include "lib/app_config.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "overlay/overlay.h"
#include "platform/linux/linux_backend.h"
#include "platform/platform.h"
#include "util/expected.h"

struct _XDisplay;

namespace quelvo::testing {

// A rectangle of the screen in device pixels.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
  Box grown(int by) const { return {x - by, y - by, width + 2 * by, height + 2 * by}; }
};
inline void PrintTo(const Box& b, std::ostream* os) {
  *os << "{x " << b.x << ", y " << b.y << ", " << b.width << " x " << b.height << "}";
}

// What X shows in a rectangle of the screen: 0xRRGGBB per pixel, row by row.
struct Picture {
  Box box;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>((y - box.y) * box.width + (x - box.x))];
  }
};

// The largest difference of one colour channel.
inline int channel_distance(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift : {0, 8, 16}) {
    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) -
                                     static_cast<int>((b >> shift) & 0xFF)));
  }
  return worst;
}

// Reads the screen over a display connection of the test's own, from any thread.
class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool open() const { return display_ != nullptr; }
  Box bounds() const;
  // The part of `b` on the screen; no pixels when X gives no image.
  Picture grab(Box b) const;

 private:
  _XDisplay* display_;
};

// Writes a picture as a PNG file; false when it has no pixels or cannot be written.
inline bool save_png(const Picture& p, const std::filesystem::path& path) {
  if (p.pixels.empty()) return false;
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
  const bool saved =
      gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, "compression", "9", nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// Keeps a picture as a PNG file in the test's working folder, named after the desktop's options
// (its compositor, its GDK scale), for a failure's message: its absolute path.
inline std::string keep_picture(const Picture& p, const std::string& name) {
  const char* compositor = std::getenv("QUELVO_TEST_COMPOSITOR");
  const char* scale = std::getenv("GDK_SCALE");
  std::string path =
      fmt::format("{}-{}-{}.png", name, compositor ? compositor : "plain", scale ? scale : "1");
  if (!save_png(p, path)) return "(no picture)";
  return std::filesystem::absolute(path).string();
}

// A PNG file as a picture at the screen's origin; none when it cannot be read.
inline std::optional<Picture> load_png(const std::filesystem::path& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pixbuf) return std::nullopt;
  Picture p{{0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)}, {}};
  const int n = gdk_pixbuf_get_n_channels(pixbuf);
  for (int y = 0; y < p.box.height; ++y) {
    const guchar* row = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf);
    for (int x = 0; x < p.box.width; ++x) {
      const guchar* px = row + x * n;
      p.pixels.push_back(std::uint32_t{px[0]} << 16 | std::uint32_t{px[1]} << 8 | px[2]);
    }
  }
  g_object_unref(pixbuf);
  return p;
}

// Ends the driver with a failure: thrown by stop() and by a wait_until() that ran out.
struct DriverStopped {
  std::string failure;
};

[[noreturn]] inline void stop(std::string failure) {
  throw DriverStopped{std::move(failure)};
}

// Polls `condition` until it holds (the bound is that of wait_for: only a failing wait runs to it).
// Past `limit` (stretched by time_scale()) the driver ends with a failure that names `what`, so
// that a broken step fails within its own bound instead of the waits after it running out one by
// one. A wait still going after 10 s says so at once, so that a test ended from outside (its
// run's own time limit) still tells what it was waiting for.
template <typename F>
void wait_until(std::string_view what, F&& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  constexpr std::chrono::milliseconds kSaySo = std::chrono::seconds(10);
  const auto start = std::chrono::steady_clock::now();
  if (limit > kSaySo && !wait_for(condition, kSaySo)) {
    std::fprintf(stderr, "still waiting for %.*s after %.0f s\n", static_cast<int>(what.size()),
                 what.data(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stderr);
    limit -= kSaySo;
  }
  if (!wait_for(std::forward<F>(condition), limit)) {
    stop(fmt::format(
        "timed out after {:.0f} s waiting for {}",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), what));
  }
}

class OverlayDesktop {
 public:
  // `pages`: the program's own page assets served beside the probe page (the page API always);
  // `before_install` may replace facilities of the platform before it is installed.
  explicit OverlayDesktop(std::initializer_list<std::string_view> pages,
                          const std::function<void(platform::Platform&)>& before_install = {}) {
    platform::register_linux_backend();
    auto created = platform::create("linux");
    if (!created) {
      error = created.error();
      return;
    }
    p = *created;
    if (before_install) before_install(*p);
    platform::install(p);
    entries_ = {{"/index.html", page_stream_, {}}, {"/probe.js", script_stream_, {}}};
    for (const auto& e : platform::embedded_assets().entries()) {
      bool wanted = e.path == platform::kPageApiAsset;
      for (auto page : pages) wanted = wanted || e.path == page;
      if (wanted) entries_.push_back(e);
    }
    table_ = platform::AssetTable{entries_};
    context.pages.assets = &table_;
    shell().set_page_context(context.pages);
    handle({});
  }
  OverlayDesktop(const OverlayDesktop&) = delete;
  OverlayDesktop& operator=(const OverlayDesktop&) = delete;

  platform::Shell& shell() { return *p->shell; }

  // Answers the page's probe command itself and hands every other command to `others`.
  void handle(std::function<bool(platform::Invocation&)> others) {
    shell().set_command_handler([this, others = std::move(others)](platform::Invocation& inv) {
      if (inv.command == "probe") {
        probe_.put(inv.args->at("name").get<std::string>(), inv.args->at("value"));
        inv.resolve(nullptr);
        return true;
      }
      return others && others(inv);
    });
  }

  // What `expression` comes to in the page of window `window`; none within 5 s.
  std::optional<util::Json> ask(std::string_view window, const std::string& name,
                                const std::string& expression) {
    (void)probe_.take(name);
    (void)shell().eval(window, fmt::format("window.__QUELVO__.invoke('probe', {{name: '{}', "
                                           "value: {}}})",
                                           name, expression));
    std::optional<util::Json> v;
    wait_for([&] { return (v = probe_.take(name)).has_value(); }, std::chrono::seconds(5));
    return v;
  }

  // The probe page's count of clicks on its button; "?" when the page does not answer.
  std::string clicks() {
    auto c = ask("main", "clicks", "document.getElementById('clicks').textContent");
    return c && c->is_string() ? c->get<std::string>() : std::string("?");
  }

  // The centre of the probe page's button on the screen (logical pixels).
  std::optional<platform::Position> probe_button() {
    auto r = ask("main", "rect",
                 "(() => { const r = document.getElementById('probe').getBoundingClientRect();"
                 " return {x: r.x + r.width / 2 + window.screenX, y: r.y + r.height / 2 +"
                 " window.screenY}; })()");
    if (!r) return std::nullopt;
    return platform::Position{(*r)["x"].get<double>(), (*r)["y"].get<double>()};
  }

  bool visible(std::string_view label) {
    auto v = shell().is_visible(label);
    return v && *v;
  }

  // Runs the shell's loop (the windows created, "main" shown, the overlay window made, then
  // `start`) while `drive` runs the test on a thread of its own; the loop ends when the driver
  // returns or stops. The failures: the driver's own, the one it stopped with, the loop's.
  std::vector<std::string> run(const std::function<void()>& start,
                               const std::function<void(std::vector<std::string>&)>& drive) {
    std::vector<std::string> failures;
    std::thread driver([&] {
      try {
        drive(failures);
      } catch (const DriverStopped& e) {
        failures.push_back(e.failure);
      } catch (const std::exception& e) {
        failures.push_back(fmt::format("the driver threw: {}", e.what()));
      }
      shell().request_exit();
    });
    auto code = shell().run(
        [&]() -> quelvo::Status {
          for (const auto& w : context.windows) TRY(shell().create_window(w));
          TRY(shell().show("main"));
          overlay::ensure_overlay_window(p);
          if (start) start();
          return {};
        },
        [](platform::RunEvent) {});
    driver.join();
    if (!code) failures.push_back(fmt::format("the shell's loop failed: {}", code.error()));
    return failures;
  }

  std::string error;  // why the platform could not be made; empty when it was
  std::shared_ptr<platform::Platform> p;
  AppContext context = build_context();

 private:
  std::vector<std::uint8_t> page_stream_ = brotli(kProbePage);
  std::vector<std::uint8_t> script_stream_ = brotli(kProbeScript);
  std::vector<platform::AssetEntry> entries_;
  platform::AssetTable table_;
  Probe probe_;
};

// The page's rectangle of the element `id` of the window's page, on the screen in device pixels
// at GDK's `scale`; none when the page or the window does not answer.
inline std::optional<Box> element_on_screen(OverlayDesktop& harness, std::string_view window,
                                            const char* id, int scale = 1) {
  auto r =
      harness.ask(window, id,
                  fmt::format("(() => {{ const r = document.getElementById('{}')"
                              ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; "
                              "}})()",
                              id));
  auto origin = harness.shell().outer_position(window);
  if (!r || !origin) return std::nullopt;
  auto v = [&](int i) { return (*r)[static_cast<std::size_t>(i)].get<double>(); };
  int x = static_cast<int>(std::floor((origin->x + v(0)) * scale));
  int y = static_cast<int>(std::floor((origin->y + v(1)) * scale));
  return Box{x, y, static_cast<int>(std::ceil((origin->x + v(0) + v(2)) * scale)) - x,
             static_cast<int>(std::ceil((origin->y + v(1) + v(3)) * scale)) - y};
}

// The program's own command table behind the harness's pages, with an application state of its
// own; `first` may answer a command itself (true when it did).
class ProgramCommands {
 public:
  explicit ProgramCommands(OverlayDesktop& harness,
                           std::function<bool(platform::Invocation&)> first = {})
      : app_{harness.p}, context_{app_, state_} {
    harness.handle([this, first = std::move(first)](platform::Invocation& inv) {
      if (first && first(inv)) return true;
      return commands::invoke_handler(context_, inv, pool_);
    });
  }

 private:
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  AppHandle app_;
  commands::AsyncWorkers pool_{"e2e", 2};
  commands::Context context_;
};

}  // namespace quelvo::testing
