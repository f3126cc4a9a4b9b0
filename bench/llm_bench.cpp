// The LLM server controller against the stand-in: the chat request against a direct HTTP POST of
// the same body, the time from start to ready against the stand-in's own load time, and the
// orphan clean-up's process listing against a run of /bin/ps.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "gguf_writer.h"
#include "llm_server/chat.h"
#include "llm_server/http.h"
#include "llm_server/llm_server.h"
#include "llm_server/server_process.h"
#include "util/process.h"

namespace {

using namespace quelvo;
using namespace std::chrono_literals;

const std::filesystem::path kStandin = LLAMA_SERVER_EXE;
constexpr const char* kText = "so um I think we should meet tomorrow at noon to go over the plan";
constexpr const char* kPrompt = "Clean up the dictated text. Output only the cleaned text.";

std::filesystem::path bench_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / fmt::format("llm-bench-{}", ::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::filesystem::path model(const std::string& name, uint32_t load_delay_ms) {
  auto path = bench_dir() / (name + ".gguf");
  auto m = gguf::Writer::tiny_model();
  m.set_string("standin.echo_after", "text:\n");
  if (load_delay_ms) m.set_u32("standin.load_delay_ms", load_delay_ms);
  (void)m.write(path);
  return path;
}

// One ready server shared by the two request benchmarks, so they measure against the same process.
llm_server::LlmServer& ready_server() {
  static auto server = [] {
    auto s = llm_server::LlmServer::create(kStandin.parent_path());
    if (!s->start(model("chat", 0), "chat") || !s->wait_until_ready(30s)) std::abort();
    return s;
  }();
  return *server;
}

void BM_PolishText(benchmark::State& state) {
  auto& server = ready_server();
  for (auto _ : state) {
    auto r = server.polish_text(kText, kPrompt);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// The same body posted to the same server with a fresh client per request, as polish_text does.
void BM_DirectPost(benchmark::State& state) {
  auto& server = ready_server();
  const std::string url =
      fmt::format("http://127.0.0.1:{}/v1/chat/completions", server.port->get());
  const std::string body = llm_server::chat_request_body(kText, kPrompt);
  for (auto _ : state) {
    auto client = llm_server::HttpClient::create();
    auto r = client->post_json(url, body, 0ms, llm_server::kMaxReplyBytes);
    if (!r || r->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}

bool health_ok(std::uint16_t port) {
  auto client = llm_server::HttpClient::create();
  return client->get_status(fmt::format("http://127.0.0.1:{}/health", port), 2s) == 200;
}

// Start to ready through the controller (wrapper, port probe, readiness watch).
void BM_StartToReady(benchmark::State& state) {
  auto path = model(fmt::format("load{}", state.range(0)), static_cast<uint32_t>(state.range(0)));
  llm_server::LlmServer server(kStandin.parent_path());
  for (auto _ : state) {
    if (!server.start(path, "m") || !server.wait_until_ready(60s)) state.SkipWithError("start");
    state.PauseTiming();
    server.stop();
    state.ResumeTiming();
  }
}

// The stand-in's own load time: spawned directly, /health polled every millisecond.
void BM_StandinLoad(benchmark::State& state) {
  auto path = model(fmt::format("load{}", state.range(0)), static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto port = llm_server::probe_free_port();
    util::SpawnOptions options;
    options.out = util::Stdio::Null;
    options.err = util::Stdio::Null;
    auto child = util::spawn(kStandin, llm_server::server_arguments(path, *port), options);
    if (!child) state.SkipWithError("spawn");
    while (!health_ok(*port)) std::this_thread::sleep_for(1ms);
    state.PauseTiming();
    child->kill(SIGKILL);
    child->wait();
    state.ResumeTiming();
  }
}

// The orphan clean-up with nothing to end: one listing of the machine's processes from /proc.
void BM_OrphanScan(benchmark::State& state) {
  llm_server::LlmServer server(kStandin.parent_path());
  for (auto _ : state) server.cleanup_stale_orphan_processes();
}

// The same listing by a run of /bin/ps, as the clean-up did it before.
void BM_PsListing(benchmark::State& state) {
  for (auto _ : state) {
    auto r = util::run_capture("/bin/ps", {"-axo", "uid=,pid=,ppid=,command="});
    if (!r) state.SkipWithError("ps");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_OrphanScan)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_PsListing)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Alternating rounds, so drift of the machine hits both sides alike; the script takes medians.
BENCHMARK(BM_PolishText)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("polish/1");
BENCHMARK(BM_DirectPost)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("direct/1");
BENCHMARK(BM_PolishText)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("polish/2");
BENCHMARK(BM_DirectPost)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("direct/2");
BENCHMARK(BM_PolishText)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("polish/3");
BENCHMARK(BM_DirectPost)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("direct/3");
BENCHMARK(BM_PolishText)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("polish/4");
BENCHMARK(BM_DirectPost)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("direct/4");
BENCHMARK(BM_PolishText)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("polish/5");
BENCHMARK(BM_DirectPost)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Name("direct/5");
BENCHMARK(BM_StartToReady)
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StandinLoad)
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
