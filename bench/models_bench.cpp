// Measures RecognizerManager and the downloader against the tools they wrap, in one run:
// transcribe vs. a direct C API decode, load_model vs. a direct recognizer creation, a 200 MB
// loopback download vs. the curl command-line tool, and the model list over 50 local folders.
// The recognizer runs on the Whisper-layout model in QUELVO_BENCH_WHISPER_DIR (models.sh makes one
// of a speech model's size there), else on the tiny test fixture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "model_manager/model_manager.h"
#include "recognizer/recognizer.h"
#include "recognizer/recognizer_config.h"
#include "testing/fault_server.h"
#include "testing/temp_dir.h"
#include "testing/wav.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace quelvo;

const fs::path FIXTURES = QUELVO_SPEECH_FIXTURES_DIR;
const fs::path WHISPER = [] {
  const char* dir = std::getenv("QUELVO_BENCH_WHISPER_DIR");
  return dir && *dir ? fs::path(dir) : FIXTURES / "models" / "whisper";
}();

const std::vector<float>& speech() {
  static const auto wav = *testing::read_wav(FIXTURES / "audio" / "hello_world.wav");
  return wav.samples;
}

recognizer::RecognizerManager& loaded_manager() {
  static auto* rm = [] {
    auto* m = new recognizer::RecognizerManager();
    // A model that does not decode the recording measures nothing.
    auto fail_with = [](const std::string& why) {
      std::fprintf(stderr, "the model in %s: %s\n", WHISPER.c_str(), why.c_str());
      std::abort();
    };
    if (auto loaded = m->load_model("whisper-tiny", WHISPER); !loaded) fail_with(loaded.error());
    auto text = m->transcribe(speech(), 16000);
    if (!text) fail_with(text.error());
    if (text->find("Hello world") == std::string::npos) fail_with("it transcribes " + *text);
    return m;
  }();
  return *rm;
}

void BM_TranscribeManager(benchmark::State& state) {
  auto& rm = loaded_manager();
  for (auto _ : state) benchmark::DoNotOptimize(rm.transcribe(speech(), 16000));
}
BENCHMARK(BM_TranscribeManager)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_TranscribeDirect(benchmark::State& state) {
  const auto* r = loaded_manager().handle();
  const auto& x = speech();
  for (auto _ : state) {
    auto* s = SherpaOnnxCreateOfflineStream(r);
    SherpaOnnxAcceptWaveformOffline(s, 16000, x.data(), static_cast<int32_t>(x.size()));
    SherpaOnnxDecodeOfflineStream(r, s);
    const char* j = SherpaOnnxGetOfflineStreamResultAsJson(s);
    benchmark::DoNotOptimize(j);
    SherpaOnnxDestroyOfflineStreamResultJson(j);
    SherpaOnnxDestroyOfflineStream(s);
  }
}
BENCHMARK(BM_TranscribeDirect)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_LoadManager(benchmark::State& state) {
  recognizer::RecognizerManager rm;
  for (auto _ : state) {
    if (!rm.load_model("whisper-tiny", WHISPER)) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadManager)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_LoadDirect(benchmark::State& state) {
  auto files = *recognizer::find_model_files(recognizer::EngineFamily::Whisper, WHISPER);
  recognizer::OfflineConfig config(files);
  for (auto _ : state) {
    auto* r = SherpaOnnxCreateOfflineRecognizer(&config.get());
    if (!r) state.SkipWithError("create failed");
    SherpaOnnxDestroyOfflineRecognizer(r);
  }
}
BENCHMARK(BM_LoadDirect)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

constexpr std::size_t kDownloadBytes = 200u * 1000u * 1000u;

testing::FaultServer& file_server() {
  static auto data = std::make_shared<const std::string>(kDownloadBytes, 'q');
  static auto* server = new testing::FaultServer(
      [](const testing::HttpRequest& r) { return testing::HttpReply::file(data, r); });
  return *server;
}

void BM_DownloadManager(benchmark::State& state) {
  testing::TempDir dir;
  auto& server = file_server();
  auto mm = model_manager::ModelManager::open(dir.path(),
                                              {server.url(""), server.url(""), server.url("")});
  model_manager::ModelInfo m;
  m.id = "bench-llm";
  m.category = model_manager::ModelCategory::Llm;
  m.engine = model_manager::ModelEngine::LlamaCpp;
  m.download_files = {{server.url("/model.gguf"), "model.gguf", kDownloadBytes}};
  mm->replace_registry({m});
  std::uint64_t events = 0;
  for (auto _ : state) {
    if (!mm->download_model("bench-llm", [&](const auto&) { ++events; })) {
      state.SkipWithError("download failed");
    }
    state.PauseTiming();
    fs::remove_all(dir / "models" / "llm" / "bench-llm");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadBytes));
  state.counters["progress_events"] = static_cast<double>(events) / state.iterations();
}
BENCHMARK(BM_DownloadManager)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DownloadCurl(benchmark::State& state) {
  testing::TempDir dir;
  auto& server = file_server();
  const std::string out = (dir / "model.gguf").string();
  for (auto _ : state) {
    auto run =
        util::run_capture("/usr/bin/curl", {"-s", "-f", "-o", out, server.url("/model.gguf")});
    if (!run || !run->status.success()) state.SkipWithError("curl failed");
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadBytes));
}
BENCHMARK(BM_DownloadCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ListModels50Folders(benchmark::State& state) {
  testing::TempDir dir;
  auto mm = model_manager::ModelManager::open(dir.path());  // the built-in catalogue
  for (int i = 0; i < 50; ++i) {
    auto folder = dir / "models" / "stt" / ("local-" + std::to_string(i));
    fs::create_directories(folder);
    testing::write_text(folder / "tokens.txt", "a 0\n");
    testing::write_text(folder / "model.onnx", "x");
  }
  std::size_t n = 0;
  for (auto _ : state) n = mm->list_models().size();
  if (n != 58) state.SkipWithError("unexpected list size");
}
BENCHMARK(BM_ListModels50Folders)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
