// The program's own work from the hotkey release to the text handed to insertion, on the
// virtual desktop with the synthetic SenseVoice model and a 10 s recording. The pipeline stamps
// the release, the decode's start and end and the insertion's start with the clock service; the
// figure is the time between them that is not the decode. And the insertion's own time beside
// its fixed waits (200 ms, and 3 x 8 ms key gaps), which the clock service's stopwatch leaves out.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "context/context.h"
#include "lib/app_state.h"
#include "lib/pipeline.h"
#include "lib/recording.h"
#include "paste/paste.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_shell.h"
#include "platform/virtual/wav.h"
#include "stopwatch_clock.h"

namespace {

using namespace quelvo;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr auto kDictationLimit = std::chrono::seconds(30);

// The stage times of the dictation under way, as the pipeline reports them.
class StageTimes {
 public:
  void record(PipelineStage stage, util::Instant at) {
    std::lock_guard lock(mutex_);
    at_[stage] = at;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    at_.clear();
  }
  // The times once `stage` has been reached, or nothing when it was not within `limit`.
  std::optional<std::map<PipelineStage, util::Instant>> wait_for(PipelineStage stage,
                                                                 Clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return at_.contains(stage); })) return std::nullopt;
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<PipelineStage, util::Instant> at_;
};

struct Desk {
  std::shared_ptr<platform::Platform> p;
  std::shared_ptr<AppState> state;
  std::thread runner;
  std::filesystem::path dir;
  StageTimes stages;
  std::shared_ptr<bench::StopwatchClock> clock = std::make_shared<bench::StopwatchClock>();
  std::string error;  // why the desk cannot run dictations, if it cannot

  Desk() {
    p = *platform::create("virtual");
    platform::install(p);
    util::set_clock(clock);
    dir = std::filesystem::temp_directory_path() /
          ("quelvo-pipeline-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    state = std::make_shared<AppState>();
    state->model_manager = model_manager::ModelManager::open(dir);
    state->llm_server = llm_server::LlmServer::create(dir);
    if (auto loaded = state->recognizer->lock()->load_model(
            "sensevoice-test",
            std::filesystem::path(QUELVO_SPEECH_FIXTURES_DIR) / "models" / "sense_voice");
        !loaded) {
      error = "the speech model did not load: " + loaded.error();
    }
    platform::WavData w;
    w.config = {1, 48000, platform::SampleFormat::F32};
    for (int i = 0; i < 48000 * 10; ++i)
      w.f32.push_back(0.5f * std::sin(2 * M_PI * 440.0 * i / 48000));
    auto audio = std::static_pointer_cast<platform::VirtualAudioHost>(p->audio_host);
    if (!platform::write_wav(dir / "mic.wav", w) ||
        !audio->add_wav_device("Mic", dir / "mic.wav")) {
      error = "the microphone recording could not be set up";
    }
    audio->set_default("Mic");
    std::static_pointer_cast<platform::VirtualAccessibility>(p->accessibility)
        ->set_focused_element(501, platform::VirtualElement{});
    auto shell = std::static_pointer_cast<platform::VirtualShell>(p->shell);
    runner = std::thread([shell] { (void)shell->run([] { return Status{}; }, [](auto) {}); });
    if (!shell->wait_until_running(std::chrono::seconds(10))) {
      error = "the virtual shell did not start within 10 s";
    }
    set_pipeline_hooks_for_testing(
        {[this](PipelineStage stage, std::uint64_t, util::Instant at) { stages.record(stage, at); },
         {}});
  }
  ~Desk() {
    set_pipeline_hooks_for_testing({});
    p->shell->request_exit();
    runner.join();
    std::filesystem::remove_all(dir);
  }
};

Desk& desk() {
  static auto* d = new Desk();  // threads may still hold it when the program ends
  return *d;
}

double ms(Clock::duration d) {
  return duration<double, std::milli>(d).count();
}

// One dictation of 10 s: from the release to the insertion's start, without the decode.
void BM_ReleaseToInsertion(benchmark::State& st) {
  auto& d = desk();
  if (!d.error.empty()) {
    st.SkipWithError(d.error.c_str());
    return;
  }
  AppHandle app{d.p};
  auto audio = std::static_pointer_cast<platform::VirtualAudioHost>(d.p->audio_host);
  for (auto _ : st) {
    d.stages.clear();
    if (auto started = start_recording(app, d.state); !started) {
      st.SkipWithError(("the recording did not start: " + started.error()).c_str());
      break;
    }
    audio->pump("Mic", 48000 * 10);
    do_stop_and_process(app, d.state);
    auto t = d.stages.wait_for(PipelineStage::Ended, kDictationLimit);
    if (!t) {
      st.SkipWithError("the dictation did not end within 30 s");
      break;
    }
    if (!t->contains(PipelineStage::InsertionStart)) {
      st.SkipWithError("the dictation ended without handing its text to insertion");
      break;
    }
    auto at = [&](PipelineStage s) { return t->at(s); };
    auto before_decode = at(PipelineStage::DecodeStart) - at(PipelineStage::Release);
    auto after_decode = at(PipelineStage::InsertionStart) - at(PipelineStage::DecodeEnd);
    st.SetIterationTime(duration<double>(before_decode + after_decode).count());
    st.counters["release_to_decode_ms"] = ms(before_decode);
    st.counters["decode_to_insertion_ms"] = ms(after_decode);
    st.counters["decode_ms"] = ms(at(PipelineStage::DecodeEnd) - at(PipelineStage::DecodeStart));
  }
}
BENCHMARK(BM_ReleaseToInsertion)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15);

// From the release to the decode's start with 10 s and with 180 s (the limit) of audio at 48 kHz:
// the recorder's stop and the hand-over of the recording to the pipeline. A state without a
// speech model, so the decode ends at once and the next recording need not wait for it.
void BM_ReleaseToDecodeStart(benchmark::State& st) {
  auto& d = desk();
  const auto seconds = static_cast<std::size_t>(st.range(0));
  static auto* state = [&] {
    auto s = new std::shared_ptr<AppState>(std::make_shared<AppState>());
    (*s)->model_manager = d.state->model_manager;
    (*s)->llm_server = d.state->llm_server;
    return s;
  }();
  auto audio = std::static_pointer_cast<platform::VirtualAudioHost>(d.p->audio_host);
  const std::string mic = "Mic " + std::to_string(seconds) + " s";
  static std::set<std::string> added;
  if (added.insert(mic).second) {
    platform::WavData w;
    w.config = {1, 48000, platform::SampleFormat::I16};
    w.i16.resize(48000 * seconds);
    for (std::size_t i = 0; i < w.i16.size(); ++i) {
      w.i16[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 48000));
    }
    auto path = d.dir / (mic + ".wav");
    if (!platform::write_wav(path, w) || !audio->add_wav_device(mic, path)) {
      st.SkipWithError("the microphone recording could not be set up");
      return;
    }
  }
  audio->set_default(mic);
  AppHandle app{d.p};
  for (auto _ : st) {
    d.stages.clear();
    if (auto started = start_recording(app, *state); !started) {
      st.SkipWithError(("the recording did not start: " + started.error()).c_str());
      break;
    }
    if (audio->pump(mic) != 48000 * seconds) {
      st.SkipWithError("the microphone did not deliver the whole recording");
      break;
    }
    do_stop_and_process(app, *state);
    auto t = d.stages.wait_for(PipelineStage::Ended, kDictationLimit);
    if (!t || !t->contains(PipelineStage::DecodeStart)) {
      st.SkipWithError("the dictation did not reach its decode within 30 s");
      break;
    }
    auto before_decode = t->at(PipelineStage::DecodeStart) - t->at(PipelineStage::Release);
    st.SetIterationTime(duration<double>(before_decode).count());
  }
  audio->set_default("Mic");
}
BENCHMARK(BM_ReleaseToDecodeStart)
    ->Arg(10)
    ->Arg(180)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(11);

// The insertion alone, beside its fixed waits: the stopwatch leaves out the clock's sleeps.
void BM_InsertionBesideItsWaits(benchmark::State& st) {
  auto& d = desk();
  auto front = context::get_frontmost_app();
  for (auto _ : st) {
    d.clock->start();
    bool ok = paste::insert_text(d.p, "Hello world.", front);
    auto own = d.clock->stop();
    if (!ok) st.SkipWithError("insertion failed");
    st.SetIterationTime(std::chrono::duration<double>(own).count());
  }
}
BENCHMARK(BM_InsertionBesideItsWaits)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15);

}  // namespace

BENCHMARK_MAIN();
