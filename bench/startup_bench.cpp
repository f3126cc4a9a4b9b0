// Start-up cost: from spawning the process until its run loop is up (the setup step has shown
// the main window), headless on the virtual backend with an empty data folder each time, against
// a program that only starts and exits. The two are measured in alternating rounds of one run, so
// that the load of the machine weighs on both alike, and compared by their medians. Also reports
// the main process's resident memory once it idles. Every wait is bounded.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReadyLimit = 30s;
constexpr auto kTrivialLimit = 10s;

std::filesystem::path fresh_data_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quelvo-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Reads the child's standard error until the line that the setup step writes, for at most
// `limit`. False when the line did not come (end of file, or time up).
bool wait_for_ready(int fd, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::string seen;
  char buf[4096];
  while (seen.find("Main window shown via launch") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for the child to end, for at most `limit`; kills it when the time is up.
std::optional<quelvo::util::ExitStatus> wait_bounded(quelvo::util::Child& child,
                                                     Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (auto status = child.try_wait()) return status;
    std::this_thread::sleep_for(50us);
  }
  child.kill(SIGKILL);
  child.wait();
  return std::nullopt;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One round: the trivial program, then Quelvo to its run loop. The iteration's time is Quelvo's.
void BM_StartupAgainstTrivialProgram(benchmark::State& state) {
  std::vector<double> quelvo_ms, trivial_ms;
  long rss = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    auto trivial = quelvo::util::spawn(TRIVIAL_EXE, {}, {});
    if (!trivial) {
      state.SkipWithError(("trivial program did not start: " + trivial.error()).c_str());
      return;
    }
    auto status = wait_bounded(*trivial, kTrivialLimit);
    if (!status || !status->success()) {
      state.SkipWithError(status ? "trivial program failed"
                                 : "trivial program did not exit within 10 s");
      return;
    }
    trivial_ms.push_back(ms_since(started));

    auto dir = fresh_data_dir();
    quelvo::util::SpawnOptions opts;
    opts.env = {{"XDG_DATA_HOME", dir.string()},
                {"HOME", dir.string()},
                {"QUELVO_CATALOGUE_BASE_URL", "http://127.0.0.1:9"}};
    opts.err = quelvo::util::Stdio::Pipe;
    started = Clock::now();
    auto child = quelvo::util::spawn(QUELVO_EXE, {}, opts);
    const bool ready = child && wait_for_ready(child->stderr_fd(), kReadyLimit);
    const double took = ms_since(started);
    if (ready) {
      quelvo_ms.push_back(took);
      state.SetIterationTime(took / 1000);
      std::this_thread::sleep_for(200ms);  // let it idle before reading its memory
      rss = rss_kib(child->pid());
    }
    if (child) {
      child->kill(SIGKILL);
      child->wait();
    }
    std::filesystem::remove_all(dir);
    if (!ready) {
      state.SkipWithError("quelvo did not reach its run loop within 30 s");
      return;
    }
  }
  const double q = median(quelvo_ms), t = median(trivial_ms);
  state.counters["quelvo_median_ms"] = q;
  state.counters["trivial_median_ms"] = t;
  state.counters["ratio"] = q / t;
  state.counters["idle_rss_kib"] = static_cast<double>(rss);
}

BENCHMARK(BM_StartupAgainstTrivialProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(31);

}  // namespace

BENCHMARK_MAIN();
