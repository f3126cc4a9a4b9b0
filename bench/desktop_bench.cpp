// The Linux backend on a real X desktop (bench/desktop.sh runs it on a throw-away one):
// - the insertion of a dictated text into the GtkEntry of another program, its own work without
//   its fixed waits (the 200 ms settle wait and the 3 x 8 ms key gaps): the clock service's
//   sleeps stop the stopwatch, so the figure is the time spent outside them, measured directly.
//   Each repetition starts the program anew; the insertion comes 500 ms after it came to the
//   front (a short spoken sentence), or at once (a program that may still be starting);
// - saving a 3 MB clipboard item of another program (xclip), writing the text and restoring the
//   item, as the insertion does.
// The paste chord is sent with XTest from here.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "context/context.h"
#include "stopwatch_clock.h"
#include "paste/paste.h"
#include "platform/linux/linux_backend.h"
#include "platform/platform.h"
#include "testing/probe_app.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace {

using namespace quelvo;
using Steady = std::chrono::steady_clock;

// On the main thread a sleep keeps the main loop running, because this program serves the
// clipboard that the target pastes meanwhile.
std::shared_ptr<bench::StopwatchClock> make_clock() {
  return std::make_shared<bench::StopwatchClock>([](util::Instant deadline) {
    testing::spin_main_loop_until([&] { return Steady::now() >= deadline; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - Steady::now() + std::chrono::milliseconds(1)));
  });
}

// The paste chord through XTest: the Command key is Control here, and the paste key is V.
class XTestInput final : public platform::Input {
 public:
  XTestInput() : display_(XOpenDisplay(nullptr)) {}

 protected:
  bool create_event_source_impl() override { return display_ != nullptr; }
  quelvo::Status post_key_event_impl(std::uint16_t key_code, bool down, std::uint64_t) override {
    KeySym sym = key_code == paste::kCommandKey ? XK_Control_L : XK_v;
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    XFlush(display_);
    return {};
  }
  std::expected<void, platform::TapFailure> run_modifier_tap_impl(platform::TapCallback,
                                                                  std::function<void()>) override {
    return std::unexpected(platform::TapFailure::CreateTap);
  }
  void enable_modifier_tap_impl() override {}
  std::optional<platform::Position> pointer_location_impl() override { return std::nullopt; }

 private:
  Display* display_;
};

struct Desk {
  std::shared_ptr<platform::Platform> p;
  std::shared_ptr<bench::StopwatchClock> clock = make_clock();
};

Desk& desk() {
  static Desk d = [] {
    Desk d;
    platform::register_linux_backend();
    auto created = platform::create("linux");
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().c_str());
      std::exit(1);
    }
    d.p = *created;
    d.p->input = std::make_shared<XTestInput>();
    platform::install(d.p);
    util::set_clock(d.clock);
    return d;
  }();
  return d;
}

bool wait_frontmost(std::int32_t pid) {
  return testing::spin_main_loop_until([&] {
    auto front = desk().p->workspace->frontmost_application();
    return front && front->pid == pid;
  });
}

void BM_InsertionIntoGtkEntryBesideItsWaits(benchmark::State& st) {
  auto& d = desk();
  testing::ProbeApp app(DESKTOP_PROBE_APP_EXE, {"--focus", "entry", "--text", ""});
  if (!app.ready() || !wait_frontmost(app.pid())) {
    st.SkipWithError("the probe application never came to the front");
    return;
  }
  auto front_since = Steady::now();
  if (!testing::spin_main_loop_until([&] { return d.p->accessibility->is_trusted(); })) {
    st.SkipWithError("the accessibility bus never answered");
    return;
  }
  // A dictation's text arrives a spoken sentence after its target took the focus; the argument
  // is that time, and 0 is a target that came to the front just now and may still be starting.
  testing::spin_main_loop_until(
      [&] { return Steady::now() - front_since >= std::chrono::milliseconds(st.range(0)); },
      std::chrono::milliseconds(st.range(0) + 1000));
  auto front = context::get_frontmost_app();
  int n = 0;
  for (auto _ : st) {
    auto text = fmt::format("Dictated sentence number {}.", ++n);
    d.clock->start();
    bool ok = paste::insert_text(d.p, text, front);
    auto own = d.clock->stop();
    if (!ok) {
      st.SkipWithError("the insertion failed");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(own).count());
  }
}
BENCHMARK(BM_InsertionIntoGtkEntryBesideItsWaits)
    ->Arg(500)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

void BM_SaveAndRestoreOf3MbClipboardItem(benchmark::State& st) {
  auto& d = desk();
  auto& pb = *d.p->pasteboard;
  testing::TempDir dir;
  std::string bytes(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(dir / "item", std::ios::binary) << bytes;
  auto command =
      fmt::format("xclip -selection clipboard -t image/png -i '{}'", (dir / "item").string());
  for (auto _ : st) {
    // xclip owns the item until this program takes the clipboard.
    auto before = pb.change_count();
    if (std::system(command.c_str()) != 0 ||
        !testing::spin_main_loop_until([&] { return pb.change_count() != before; })) {
      st.SkipWithError("xclip did not take the clipboard");
      break;
    }
    auto t0 = Steady::now();
    auto saved = paste::save_pasteboard(pb);
    pb.clear_contents();
    bool written = pb.set_string("Dictated text.", platform::kPasteboardTypeString);
    // The restore takes the snapshot over, as the insertion's does.
    auto restored = paste::restore_pasteboard(pb, std::move(saved));
    auto elapsed = Steady::now() - t0;
    // What this program offers now is the item, whole and alone.
    auto back = pb.items();
    bool whole = back && back->size() == 1 && back->front().size() == 1 &&
                 back->front()[0].type == "image/png" && back->front()[0].data == bytes;
    if (!whole || !written || !restored) {
      st.SkipWithError("the item did not come through whole");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_SaveAndRestoreOf3MbClipboardItem)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
