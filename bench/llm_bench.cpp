// The LLM server controller against llama.cpp's real llama-server (the one beside `quelvo`) with
// a tiny model: the polish request against a direct HTTP POST of the same body to the same
// server, the time from start to ready against the server's own time to answer /health, and the
// orphan clean-up's process listing against a run of /bin/ps.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "llm_server/chat.h"
#include "llm_server/http.h"
#include "llm_server/llm_server.h"
#include "llm_server/server_process.h"
#include "paired.h"
#include "prompts/prompts.h"
#include "testing/tiny_llm.h"
#include "util/process.h"

namespace {

using namespace quelvo;
using namespace std::chrono_literals;

const std::filesystem::path kServerDir = testing::real_llama_server_dir();
constexpr const char* kText = "so um I think we should meet tomorrow at noon to go over the plan";
// Every wait on a server has this bound.
constexpr auto kServerWaitLimit = 60s;

std::filesystem::path bench_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / fmt::format("llm-bench-{}", ::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The tiny model, written once: it answers every prompt with "hello world".
const std::filesystem::path& model() {
  static const auto path = [] {
    auto p = bench_dir() / "tiny.gguf";
    if (auto written = testing::write_tiny_llm(p); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      std::abort();
    }
    return p;
  }();
  return path;
}

const std::string& prompt() {
  static const std::string p(prompts::kDefaultTranscribePrompt);
  return p;
}

// One ready server shared by the two request benchmarks, so they measure against the same process.
llm_server::LlmServer& ready_server() {
  static auto server = [] {
    auto s = llm_server::LlmServer::create(kServerDir);
    if (!s->start(model(), "chat")) std::abort();
    if (auto ready = s->wait_until_ready(kServerWaitLimit); !ready) {
      std::fprintf(stderr, "the server was not ready: %s\n", ready.error().c_str());
      std::abort();
    }
    return s;
  }();
  return *server;
}

// polish_text against the same body posted to the same server with a fresh client per request,
// as polish_text does, and the same time limit: pairs of requests, one of each, which goes first alternating, so that the
// machine's drift and the server's state hit both sides alike. The counters are the medians.
void BM_PolishAgainstDirectPost(benchmark::State& state) {
  constexpr int kWarmUp = 2;
  constexpr int kPairs = 40;
  auto& server = ready_server();
  const std::string url =
      fmt::format("http://127.0.0.1:{}/v1/chat/completions", server.port->get());
  const std::string body = llm_server::chat_request_body(kText, prompt());
  const std::string api_key = (*server.child->lock())->api_key();
  auto polish = [&] {
    auto r = server.polish_text(kText, prompt());
    if (!r) {
      std::fprintf(stderr, "polish_text failed: %s\n", r.error().c_str());
      std::abort();
    }
  };
  auto direct = [&] {
    auto client = llm_server::HttpClient::create();
    auto r = client->post_json(url, body, server.chat_time_limit, llm_server::kMaxReplyBytes,
                               api_key);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "the direct POST failed\n");
      std::abort();
    }
  };
  for (auto _ : state) {
    const auto pairs = bench::time_pairs(kWarmUp, kPairs, polish, direct);
    state.counters["polish_ms"] = bench::quantile(pairs.a_ms, 0.5);
    state.counters["direct_ms"] = bench::quantile(pairs.b_ms, 0.5);
    state.counters["pairs"] = kPairs;
  }
}

bool health_ok(std::uint16_t port) {
  auto client = llm_server::HttpClient::create();
  return client->get_status(fmt::format("http://127.0.0.1:{}/health", port), 2s) == 200;
}

// Start to ready through the controller (wrapper, port probe, readiness watch with its 500 ms
// probe interval).
void BM_StartToReady(benchmark::State& state) {
  llm_server::LlmServer server(kServerDir);
  for (auto _ : state) {
    if (!server.start(model(), "m") || !server.wait_until_ready(kServerWaitLimit)) {
      state.SkipWithError("the server did not become ready");
      break;
    }
    state.PauseTiming();
    server.stop();
    state.ResumeTiming();
  }
}

// The server's own time to a 200 from /health: spawned directly with the same arguments, /health
// polled every millisecond.
void BM_ServerOwnReady(benchmark::State& state) {
  for (auto _ : state) {
    auto port = llm_server::probe_free_port();
    if (!port) {
      state.SkipWithError("no free port");
      break;
    }
    auto key = llm_server::ServerKey::create();
    if (!key) {
      state.SkipWithError("no key file for the server");
      break;
    }
    util::SpawnOptions options;
    options.out = util::Stdio::Null;
    options.err = util::Stdio::Null;
    auto child = util::spawn(kServerDir / "llama-server",
                             llm_server::server_arguments(model(), *port, (*key)->file()), options);
    if (!child) {
      state.SkipWithError("the server did not start");
      break;
    }
    const auto limit = std::chrono::steady_clock::now() + kServerWaitLimit;
    bool ready = false;
    while (!(ready = health_ok(*port)) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    state.PauseTiming();
    child->kill(SIGKILL);
    child->wait();
    state.ResumeTiming();
    if (!ready) {
      state.SkipWithError("the server did not answer /health with 200 within 60 s");
      break;
    }
  }
}

// The orphan clean-up with nothing to end: one listing of the machine's processes from /proc.
void BM_OrphanScan(benchmark::State& state) {
  llm_server::LlmServer server(kServerDir);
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

BENCHMARK(BM_PolishAgainstDirectPost)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StartToReady)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServerOwnReady)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
