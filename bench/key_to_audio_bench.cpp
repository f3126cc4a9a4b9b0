// From a key event entering the tap to the recorder's first block, on the virtual desktop with a
// device that plays by itself. Transcribe is the only fn hotkey, so the press starts at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/native_hotkeys.h"
#include "lib/recording.h"
#include "overlay/overlay.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_shell.h"

namespace {

using namespace quelvo;

void BM_KeyToFirstBlock(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "quelvo-bench-key";
  std::filesystem::create_directories(dir);
  auto p = *platform::create("virtual");
  platform::install(p);
  auto shell = std::static_pointer_cast<platform::VirtualShell>(p->shell);
  auto input = std::static_pointer_cast<platform::VirtualInput>(p->input);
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
  shell->wait_until_running(std::chrono::seconds(10));
  input->wait_until_tap_running(std::chrono::seconds(10));

  // The overlay window is absent, so the overlay's paint wait does not count here.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    input->inject({platform::kEventFlagsChanged, 63, platform::kFlagSecondaryFn, 0});
    while (st->recorder->lock()->level() == 0.0f) std::this_thread::yield();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    input->inject({platform::kEventFlagsChanged, 63, 0, 0});
    (void)stop_recording_and_transcribe(app, st);
    while (st->is_recording->get()) std::this_thread::yield();
    st->toggle_mode_active->store(false);
    st->active_native_mode->set(std::nullopt);
  }
  input->end_tap();
  shell->request_exit();
  runner.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KeyToFirstBlock)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
