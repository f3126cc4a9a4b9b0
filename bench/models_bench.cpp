// Measures RecognizerManager and the downloader against the tools they wrap, in one run:
// transcribe vs. a direct C API decode, load_model vs. a direct recognizer creation, a 200 MB
// loopback download vs. the curl command-line tool; the model list command's work (the list and
// its JSON answer) at 1,000 catalogue entries against 100, and over 1,000 local folders against
// 100. Each comparison is timed in alternating pairs.
// The recognizer runs on the Whisper-layout model in QUELVO_BENCH_WHISPER_DIR (models.sh makes one
// of a speech model's size there), else on the tiny test fixture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "model_manager/catalogue.h"
#include "model_manager/model_manager.h"
#include "paired.h"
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

// Each comparison runs once, as pairs (bench/paired.h): the manager's side is "a", the tool it
// wraps is "b".
void BM_TranscribePair(benchmark::State& state) {
  auto& rm = loaded_manager();
  const auto* r = rm.handle();
  const auto& x = speech();
  auto manager = [&] { benchmark::DoNotOptimize(rm.transcribe(x, 16000)); };
  auto direct = [&] {
    auto* s = SherpaOnnxCreateOfflineStream(r);
    SherpaOnnxAcceptWaveformOffline(s, 16000, x.data(), static_cast<int32_t>(x.size()));
    SherpaOnnxDecodeOfflineStream(r, s);
    const char* j = SherpaOnnxGetOfflineStreamResultAsJson(s);
    benchmark::DoNotOptimize(j);
    SherpaOnnxDestroyOfflineStreamResultJson(j);
    SherpaOnnxDestroyOfflineStream(s);
  };
  for (auto _ : state) bench::report(state, bench::time_pairs(3, 41, manager, direct));
}
BENCHMARK(BM_TranscribePair)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_LoadPair(benchmark::State& state) {
  recognizer::RecognizerManager rm;
  auto files = *recognizer::find_model_files(recognizer::EngineFamily::Whisper, WHISPER);
  recognizer::OfflineConfig config(files);
  bool failed = false;
  auto manager = [&] { failed |= !rm.load_model("whisper-tiny", WHISPER); };
  auto direct = [&] {
    auto* r = SherpaOnnxCreateOfflineRecognizer(&config.get());
    failed |= r == nullptr;
    SherpaOnnxDestroyOfflineRecognizer(r);
  };
  for (auto _ : state) bench::report(state, bench::time_pairs(1, 15, manager, direct));
  if (failed) state.SkipWithError("a load failed");
}
BENCHMARK(BM_LoadPair)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

constexpr std::size_t kDownloadBytes = 200u * 1000u * 1000u;

testing::FaultServer& file_server() {
  static auto data = std::make_shared<const std::string>(kDownloadBytes, 'q');
  static auto* server = new testing::FaultServer(
      [](const testing::HttpRequest& r) { return testing::HttpReply::file(data, r); });
  return *server;
}

// Times are per download; the ratio of times is the inverse of the throughput ratio.
void BM_DownloadPair(benchmark::State& state) {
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
  const std::string out = (dir / "model.gguf").string();
  bool failed = false;
  // Each side removes its file before it starts, outside neither's time but its own.
  auto manager = [&] {
    failed |= !mm->download_model("bench-llm", [](const auto&) {});
    std::error_code ec;
    fs::remove_all(dir / "models" / "llm" / "bench-llm", ec);
  };
  auto curl = [&] {
    auto run =
        util::run_capture("/usr/bin/curl", {"-s", "-f", "-o", out, server.url("/model.gguf")});
    failed |= !run || !run->status.success();
    std::error_code ec;
    fs::remove(out, ec);
  };
  for (auto _ : state) bench::report(state, bench::time_pairs(1, 11, manager, curl));
  if (failed) state.SkipWithError("a download failed");
}
BENCHMARK(BM_DownloadPair)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A catalogue of n entries, every tenth of them downloaded (a complete folder on disk), and the
// first speech and language entries active.
std::shared_ptr<model_manager::ModelManager> catalogue_of(const fs::path& dir, int n) {
  auto mm = model_manager::ModelManager::open(dir);
  std::vector<model_manager::ModelInfo> list;
  for (int i = 0; i < n; ++i) {
    model_manager::ModelInfo m;
    const bool llm = i % 2 == 1;
    m.id = fmt::format("{}-{}", llm ? "llm" : "stt", i);
    m.name = m.id;
    m.description = "A catalogue entry of the benchmark, with a description of a usual length.";
    m.category = llm ? model_manager::ModelCategory::Llm : model_manager::ModelCategory::Stt;
    m.engine = llm ? model_manager::ModelEngine::LlamaCpp : model_manager::ModelEngine::SenseVoice;
    m.languages = "Multilingual";
    m.license = "MIT";
    m.download_files = {
        {fmt::format("https://example.invalid/{}", m.id), llm ? "m.gguf" : "a.tar.bz2", 2}};
    if (i % 10 < 2) {
      const auto folder = dir / "models" / (llm ? "llm" : "stt") / m.id;
      fs::create_directories(folder);
      if (llm) {
        testing::write_text(folder / "m.gguf", "GGUF");
      } else {
        testing::write_text(folder / "tokens.txt", "a 0\n");
        testing::write_text(folder / "model.onnx", "x");
      }
    }
    list.push_back(std::move(m));
  }
  mm->replace_registry(std::move(list));
  mm->set_active_stt_model("stt-0");
  mm->set_active_llm_model("llm-1");
  return mm;
}

// What the model list command does: the list, and its JSON answer. Answers the entries.
std::size_t list_and_answer(model_manager::ModelManager& mm) {
  auto json = model_manager::to_json(mm.list_models());
  benchmark::DoNotOptimize(json);
  return json.size();
}

// The model list at 1,000 catalogue entries ("a") against 100 ("b"): a cost that grows with the
// catalogue gives a ratio near 10. Each side lists a few times per pair, so that a pair lasts
// long enough for the clock.
void BM_ListModelsThousandAgainstHundred(benchmark::State& state) {
  testing::TempDir big_dir, small_dir;
  auto big = catalogue_of(big_dir.path(), 1000);
  auto small = catalogue_of(small_dir.path(), 100);
  std::size_t big_n = 0, small_n = 0;
  auto list_big = [&] {
    for (int i = 0; i < 4; ++i) big_n = list_and_answer(*big);
  };
  auto list_small = [&] {
    for (int i = 0; i < 4; ++i) small_n = list_and_answer(*small);
  };
  for (auto _ : state) bench::report(state, bench::time_pairs(3, 41, list_big, list_small));
  if (big_n != 1000 || small_n != 100) state.SkipWithError("unexpected list size");
}
BENCHMARK(BM_ListModelsThousandAgainstHundred)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The built-in catalogue and `n` local speech model folders that it does not list.
std::shared_ptr<model_manager::ModelManager> folders_of(const fs::path& dir, int n) {
  auto mm = model_manager::ModelManager::open(dir);
  for (int i = 0; i < n; ++i) {
    auto folder = dir / "models" / "stt" / ("local-" + std::to_string(i));
    fs::create_directories(folder);
    testing::write_text(folder / "tokens.txt", "a 0\n");
    testing::write_text(folder / "model.onnx", "x");
  }
  return mm;
}

// The model list over 1,000 local folders ("a") against 100 ("b"), beside the built-in catalogue:
// a cost that grows with the folders gives a ratio near 10 (a little under: the catalogue's
// entries are the same on both sides).
void BM_ListModelsThousandFoldersAgainstHundred(benchmark::State& state) {
  testing::TempDir big_dir, small_dir;
  auto big = folders_of(big_dir.path(), 1000);
  auto small = folders_of(small_dir.path(), 100);
  testing::TempDir empty_dir;
  const std::size_t builtin =
      model_manager::ModelManager::open(empty_dir.path())->list_models().size();
  std::size_t big_n = 0, small_n = 0;
  auto list_big = [&] {
    for (int i = 0; i < 4; ++i) big_n = list_and_answer(*big);
  };
  auto list_small = [&] {
    for (int i = 0; i < 4; ++i) small_n = list_and_answer(*small);
  };
  for (auto _ : state) bench::report(state, bench::time_pairs(3, 41, list_big, list_small));
  if (big_n != builtin + 1000 || small_n != builtin + 100) {
    state.SkipWithError("unexpected list size");
  }
}
BENCHMARK(BM_ListModelsThousandFoldersAgainstHundred)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
