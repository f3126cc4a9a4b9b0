// From a key press to the recorder's first block, with a device that plays by itself: a key event
// entering the virtual desktop's tap, and an XTest key press reaching the X11 listener.
// Transcribe is the only fn hotkey, so the press starts at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "lib/native_hotkeys.h"
#include "lib/recording.h"
#include "log/log.h"
#include "overlay/overlay.h"
#include "platform/linux/linux_input.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_shell.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using namespace quelvo;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 5s;

// Waits until `done` holds or `kWaitLimit` passes; false then. The first 2 ms are spent polling
// with yields, so that a quick answer is seen at once; after that the wait sleeps between polls,
// so that a slow machine is not spun at full load.
template <typename F>
bool wait_until(F&& done) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    auto waited = std::chrono::steady_clock::now() - start;
    if (waited > kWaitLimit) return false;
    if (waited < 2ms) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(50us);
    }
  }
  return true;
}

// The key press (`press`) to the recorder's first block, over the listener on `input`; `release`
// lets the key go again. Each recording ends by a dismissal.
void key_to_first_block(benchmark::State& state, std::shared_ptr<platform::Input> input,
                        const std::function<void()>& end_tap, const std::function<void()>& press,
                        const std::function<void()>& release) {
  std::atomic<bool> tap_installed{false};
  log::set_observer([&](log::Level, std::string_view, std::string_view message) {
    if (message.starts_with("CGEventTap installed")) tap_installed.store(true);
  });
  auto dir = std::filesystem::temp_directory_path() / "quelvo-bench-key";
  std::filesystem::create_directories(dir);
  auto p = *platform::create("virtual");
  p->input = std::move(input);
  platform::install(p);
  auto shell = std::static_pointer_cast<platform::VirtualShell>(p->shell);
  auto audio = std::static_pointer_cast<platform::VirtualAudioHost>(p->audio_host);
  platform::VirtualAudioDevice mic;
  mic.name = "Mic";
  mic.audio.config = {1, 48000, platform::SampleFormat::F32};
  mic.audio.f32.assign(512, 0.1f);
  mic.plays_by_itself = true;
  audio->add_device(mic);
  audio->set_default("Mic");

  auto st = std::make_shared<AppState>();
  st->model_manager = model_manager::ModelManager::open(dir);
  st->model_manager->set_translate_hotkey("Shift+A");
  st->model_manager->set_ask_hotkey("Shift+B");
  if (auto loaded = st->recognizer->lock()->load_model(
          "sensevoice-bench",
          std::filesystem::path(QUELVO_SPEECH_FIXTURES_DIR) / "models" / "sense_voice");
      !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  AppHandle app{p};
  std::thread runner([&] {
    (void)shell->run(
        [&]() -> Status {
          ensure_native_fn_listener(app, st);
          return {};
        },
        [](platform::RunEvent) {});
  });
  const bool ready =
      shell->wait_until_running(10s) && wait_until([&] { return tap_installed.load(); });
  if (!ready) state.SkipWithError("the shell or the key tap did not start within 10 s");

  // The overlay window is absent, so the overlay's paint wait does not count here. Each
  // recording ends by a dismissal, so no dictation is being processed when the next press comes.
  std::vector<double> times;
  for (auto _ : state) {
    if (!ready) break;
    if (!wait_until([&] { return !st->is_processing->load(); })) {
      state.SkipWithError("a previous dictation was still being processed after 5 s");
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    press();
    if (!wait_until([&] { return st->recorder->lock()->level() != 0.0f; })) {
      state.SkipWithError(st->is_recording->get()
                              ? "the recorder delivered no block within 5 s of the press"
                              : "the press started no recording within 5 s");
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    release();
    if (!fn_key::wait_until_reports_handled(kWaitLimit)) {
      state.SkipWithError("the fn release was not handled within 5 s");
      break;
    }
    dismiss_overlay_internal(app, st, "benchmark");
    if (st->is_recording->get()) {
      state.SkipWithError("the recording did not end at the dismissal");
      break;
    }
  }
  if (!times.empty()) {
    std::ranges::sort(times);
    state.counters["median_us"] = times[times.size() / 2];
  }
  end_tap();
  shell->request_exit();
  runner.join();
  log::set_observer(nullptr);
  std::filesystem::remove_all(dir);
}

void BM_KeyToFirstBlock(benchmark::State& state) {
  auto input = std::make_shared<platform::VirtualInput>();
  key_to_first_block(
      state, input, [&] { input->end_tap(); },
      [&] {
        input->inject({platform::kEventFlagsChanged, 63, platform::kFlagSecondaryFn, 0});
      },
      [&] {
        input->inject({platform::kEventFlagsChanged, 63, 0, 0});
      });
}
BENCHMARK(BM_KeyToFirstBlock)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// The same on the X11 listener: the time runs from the XTest request of the fn key (sent and
// flushed to the X server) to the first block, so it holds the server's delivery of the raw
// event as well as the program's own work. Needs a display (bench/audio.sh starts one).
void BM_XTestKeyToFirstBlock(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    state.SkipWithError("no X display");
    return;
  }
  auto input = std::make_shared<platform::LinuxInput>();
  const KeyCode fn = XKeysymToKeycode(d, XStringToKeysym(input->fn_key_name().c_str()));
  auto send = [d, fn](bool down) {
    XTestFakeKeyEvent(d, fn, down ? True : False, CurrentTime);
    XFlush(d);
  };
  key_to_first_block(
      state, input, [&] { input->stop_modifier_taps(); }, [&] { send(true); },
      [&] { send(false); });
  XCloseDisplay(d);
}

BENCHMARK(BM_XTestKeyToFirstBlock)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
