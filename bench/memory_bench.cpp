// The program's resident memory over a long session: whole dictations on the virtual desktop
// with the synthetic SenseVoice model (or a Whisper-layout one, see below), recordings of 1 to 30 s
// from a 48 kHz stereo microphone whose blocks arrive on a new thread per recording (as the audio
// system's stream thread does), a new pipeline thread per dictation, and the heap set up as the
// program's start-up sets it. Prints "dictations rss_kb" after 10, 100 and 300 dictations (or the
// counts given).
//     memory_bench [--raw-heap] [count...]
// --raw-heap leaves glibc's default arenas in place, for a comparison.
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/app_state.h"
#include "lib/pipeline.h"
#include "lib/recording.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_shell.h"
#include "platform/virtual/wav.h"
#include "util/memory.h"
#include "util/thread.h"

namespace {

using namespace quelvo;
constexpr auto kDictationLimit = std::chrono::seconds(60);
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kLongest = 30;  // seconds

// Resident set size of this process in KiB, from /proc/self/status.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Ended {
 public:
  void mark() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDictationLimit, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

int fail_with(const std::string& why) {
  std::fprintf(stderr, "memory_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw_heap = false;
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw-heap") == 0) {
      raw_heap = true;
    } else {
      counts.push_back(std::stoul(argv[i]));
    }
  }
  if (counts.empty()) counts = {10, 100, 300};
  if (!raw_heap) util::limit_malloc_arenas(util::kProgramMallocArenas);

  auto p = *platform::create("virtual");
  platform::install(p);
  auto dir =
      std::filesystem::temp_directory_path() / ("quelvo-memory-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};

  auto state = std::make_shared<AppState>();
  state->model_manager = model_manager::ModelManager::open(dir);
  state->llm_server = llm_server::LlmServer::create(dir);
  // The synthetic SenseVoice model, or the Whisper-layout model in QUELVO_BENCH_WHISPER_DIR
  // (memory.sh makes one of a speech model's size there when asked to).
  const char* whisper = std::getenv("QUELVO_BENCH_WHISPER_DIR");
  auto loaded = whisper && *whisper
                    ? state->recognizer->lock()->load_model("whisper-tiny", whisper)
                    : state->recognizer->lock()->load_model(
                          "sensevoice-test", std::filesystem::path(QUELVO_SPEECH_FIXTURES_DIR) /
                                                 "models" / "sense_voice");
  if (!loaded) {
    return fail_with("the speech model did not load: " + loaded.error());
  }
  platform::WavData w;
  w.config = {2, kRate, platform::SampleFormat::F32};
  for (std::size_t i = 0; i < kRate * kLongest; ++i) {
    float v = 0.4f * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / kRate);
    w.f32.push_back(v);
    w.f32.push_back(v);
  }
  auto audio = std::static_pointer_cast<platform::VirtualAudioHost>(p->audio_host);
  if (!platform::write_wav(dir / "mic.wav", w) || !audio->add_wav_device("Mic", dir / "mic.wav")) {
    return fail_with("the microphone recording could not be set up");
  }
  audio->set_default("Mic");
  std::static_pointer_cast<platform::VirtualAccessibility>(p->accessibility)
      ->set_focused_element(501, platform::VirtualElement{});
  auto shell = std::static_pointer_cast<platform::VirtualShell>(p->shell);
  std::thread runner([shell] { (void)shell->run([] { return Status{}; }, [](auto) {}); });
  struct Join {
    std::shared_ptr<platform::VirtualShell> shell;
    std::thread& runner;
    ~Join() {
      set_pipeline_hooks_for_testing({});
      shell->request_exit();
      runner.join();
    }
  } join{shell, runner};
  if (!shell->wait_until_running(std::chrono::seconds(10))) {
    return fail_with("the virtual shell did not start within 10 s");
  }
  // Never destroyed: a pipeline thread may still be leaving it when the program ends.
  auto& ended = *new Ended();
  // The pipeline's own named thread, marked once its whole body (with the heap's release after
  // the dictation) has run.
  set_pipeline_hooks_for_testing({{}, [&ended](std::function<void()> body) {
                                    return util::spawn_detached("dictation-pipeline",
                                                                [body = std::move(body), &ended] {
                                                                  body();
                                                                  ended.mark();
                                                                });
                                  }});

  AppHandle app{p};
  std::size_t done = 0;
  for (std::size_t target : counts) {
    for (; done < target; ++done) {
      if (auto started = start_recording(app, state); !started) {
        return fail_with("the recording did not start: " + started.error());
      }
      // 1 to 30 s, in an order that mixes short and long recordings.
      const std::size_t seconds = 1 + (done * 7) % kLongest;
      std::size_t delivered = 0;
      std::thread stream_thread([&] { delivered = audio->pump("Mic", kRate * seconds); });
      stream_thread.join();
      if (delivered != kRate * seconds) {
        return fail_with("the microphone did not deliver the whole recording");
      }
      do_stop_and_process(app, state);
      if (!ended.wait_for(done + 1)) {
        return fail_with(
            fmt::format("dictation {} did not end within {} s", done + 1, kDictationLimit.count()));
      }
    }
    std::printf("%zu %ld\n", done, rss_kb());
    std::fflush(stdout);
  }
  return 0;
}
