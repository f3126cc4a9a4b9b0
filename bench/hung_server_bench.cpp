// The time the controller takes to find a hung server: llama.cpp's real llama-server with a tiny
// model, ready and idle, is stopped (SIGSTOP, as a hung or wholly starved server looks) at a
// random moment of the watch's probe cycle; timed is the moment until the record no longer calls
// it ready (requests waiting on it give up then, and it is ended). The goal is 5 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "llm_server/llm_server.h"
#include "llm_server/server_process.h"
#include "paired.h"
#include "platform/processes.h"
#include "testing/tiny_llm.h"

namespace {

using namespace quelvo;
using namespace std::chrono_literals;

const std::filesystem::path kServerDir = testing::real_llama_server_dir();
// Every wait on the server has this bound.
constexpr auto kServerWaitLimit = 60s;
constexpr int kRounds = 8;

std::filesystem::path model() {
  static const auto path = [] {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("hung-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto p = dir / "tiny.gguf";
    if (auto written = testing::write_tiny_llm(p); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      std::abort();
    }
    return p;
  }();
  return path;
}

// The llama-server process under the wrapper of the record's process; 0 when there is none.
pid_t server_process(llm_server::LlmServer& server) {
  pid_t wrapper = 0;
  {
    auto slot = server.child->lock();
    if (*slot) wrapper = (*slot)->pid();
  }
  if (wrapper <= 0) return 0;
  auto children = platform::ProcProcesses().list_children(wrapper);
  if (!children) return 0;
  for (const auto& c : *children) {
    if (c.command.find("llama-server") != std::string::npos && c.pid > 0) return c.pid;
  }
  return 0;
}

void BM_HungServerFound(benchmark::State& state) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase_ms(
      0, static_cast<int>(llm_server::kHealthProbeInterval.count()));
  std::vector<double> found_s;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto server = llm_server::LlmServer::create(kServerDir);
      if (!server->start(model(), "chat")) std::abort();
      if (auto ready = server->wait_until_ready(kServerWaitLimit); !ready) {
        std::fprintf(stderr, "the server was not ready: %s\n", ready.error().c_str());
        std::abort();
      }
      // Somewhere in the probe cycle, so the figures cover its whole range.
      std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
      const pid_t hung = server_process(*server);
      if (hung <= 0) std::abort();
      const auto stopped = std::chrono::steady_clock::now();
      ::kill(hung, SIGSTOP);
      const auto deadline = stopped + kServerWaitLimit;
      while (server->ready->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      found_s.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
      // KILL also reaches a stopped process: the stop ends its group.
      server->stop();
    }
  }
  state.counters["median_s"] = bench::quantile(found_s, 0.5);
  state.counters["min_s"] = bench::quantile(found_s, 0);
  state.counters["max_s"] = bench::quantile(found_s, 1);
  state.counters["rounds"] = static_cast<double>(found_s.size());
}
BENCHMARK(BM_HungServerFound)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
