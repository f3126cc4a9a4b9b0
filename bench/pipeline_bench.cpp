// The program's own work from the hotkey release to the text handed to insertion, on the
// virtual desktop with the synthetic SenseVoice model and a 10 s recording: the time from the
// stop to the insertion's start, minus a direct decode of the same samples timed in the same
// round. And the insertion's own time beside its fixed waits (200 ms, and 3 x 8 ms key gaps).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "context/context.h"
#include "lib/app_state.h"
#include "log/log.h"
#include "lib/pipeline.h"
#include "lib/recording.h"
#include "paste/paste.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_shell.h"
#include "platform/virtual/wav.h"

namespace {

using namespace quelvo;
using Clock = std::chrono::steady_clock;

struct Desk {
  std::shared_ptr<platform::Platform> p;
  std::shared_ptr<AppState> state;
  std::thread runner;
  std::filesystem::path dir;
  std::atomic<std::int64_t> insertion_started_ns{0};

  Desk() {
    p = *platform::create("virtual");
    platform::install(p);
    dir = std::filesystem::temp_directory_path() /
          ("quelvo-pipeline-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    state = std::make_shared<AppState>();
    state->model_manager = model_manager::ModelManager::open(dir);
    state->llm_server = llm_server::LlmServer::create(dir);
    (void)state->recognizer->lock()->load_model(
        "sensevoice-test",
        std::filesystem::path(QUELVO_SPEECH_FIXTURES_DIR) / "models" / "sense_voice");
    platform::WavData w;
    w.config = {1, 48000, platform::SampleFormat::F32};
    for (int i = 0; i < 48000 * 10; ++i)
      w.f32.push_back(0.5f * std::sin(2 * M_PI * 440.0 * i / 48000));
    (void)platform::write_wav(dir / "mic.wav", w);
    auto audio = std::static_pointer_cast<platform::VirtualAudioHost>(p->audio_host);
    (void)audio->add_wav_device("Mic", dir / "mic.wav");
    audio->set_default("Mic");
    std::static_pointer_cast<platform::VirtualAccessibility>(p->accessibility)
        ->set_focused_element(501, platform::VirtualElement{});
    auto shell = std::static_pointer_cast<platform::VirtualShell>(p->shell);
    runner = std::thread([shell] { (void)shell->run([] { return Status{}; }, [](auto) {}); });
    shell->wait_until_running(std::chrono::seconds(10));
    log::set_observer([this](log::Level, std::string_view, std::string_view message) {
      if (message.starts_with("Dictation output ready")) {
        insertion_started_ns = Clock::now().time_since_epoch().count();
      }
    });
  }
  ~Desk() {
    log::set_observer(nullptr);
    p->shell->request_exit();
    runner.join();
    std::filesystem::remove_all(dir);
  }
};

Desk& desk() {
  static auto* d = new Desk();  // threads may still hold it when the program ends
  return *d;
}

// One dictation of 10 s: stop to insertion start, minus the decode of the same samples.
void BM_ReleaseToInsertion(benchmark::State& st) {
  auto& d = desk();
  AppHandle app{d.p};
  auto audio = std::static_pointer_cast<platform::VirtualAudioHost>(d.p->audio_host);
  for (auto _ : st) {
    (void)start_recording(app, d.state);
    audio->pump("Mic", 48000 * 10);
    d.insertion_started_ns = 0;
    auto t0 = Clock::now();
    do_stop_and_process(app, d.state);
    while (d.insertion_started_ns.load() == 0) std::this_thread::yield();
    auto total =
        std::chrono::nanoseconds(d.insertion_started_ns.load() - t0.time_since_epoch().count());
    while (d.state->is_processing->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The same decode, timed alone.
    std::vector<float> samples(160000);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 16000));
    auto d0 = Clock::now();
    (void)d.state->recognizer->lock()->transcribe(samples, 16000);
    auto decode = Clock::now() - d0;
    st.SetIterationTime(std::chrono::duration<double>(total - decode).count());
    st.counters["decode_ms"] = std::chrono::duration<double, std::milli>(decode).count();
  }
}
BENCHMARK(BM_ReleaseToInsertion)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15);

// The insertion alone, minus its 200 ms wait (the 24 ms of key gaps are reported apart).
void BM_InsertionBesideItsWait(benchmark::State& st) {
  auto& d = desk();
  auto front = context::get_frontmost_app();
  for (auto _ : st) {
    auto t0 = Clock::now();
    bool ok = paste::insert_text(d.p, "Hello world.", front);
    auto elapsed = Clock::now() - t0;
    if (!ok) st.SkipWithError("insertion failed");
    st.SetIterationTime(std::chrono::duration<double>(elapsed - paste::kPasteSettleWait).count());
  }
}
BENCHMARK(BM_InsertionBesideItsWait)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15);

}  // namespace

BENCHMARK_MAIN();
