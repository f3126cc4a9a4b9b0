// Start-up cost: from spawning the process until its run loop is up (the setup step has shown
// the main window), with an empty data folder each time, against a program that only starts and
// exits. Also reports the main process's resident memory once it idles.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/process.h"

namespace {

std::filesystem::path fresh_data_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quelvo-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Reads the child's standard error until the line that the setup step writes.
bool wait_for_ready(int fd) {
  std::string seen;
  char buf[4096];
  while (seen.find("Main window shown via launch") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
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

void BM_QuelvoStartupToRunLoop(benchmark::State& state) {
  long rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fresh_data_dir();
    quelvo::util::SpawnOptions opts;
    opts.env = {{"XDG_DATA_HOME", dir.string()},
                {"HOME", dir.string()},
                {"QUELVO_CATALOGUE_BASE_URL", "http://127.0.0.1:9"}};
    opts.err = quelvo::util::Stdio::Pipe;
    state.ResumeTiming();

    auto child = quelvo::util::spawn(QUELVO_EXE, {}, opts);
    if (!child || !wait_for_ready(child->stderr_fd())) {
      state.SkipWithError("quelvo did not reach its run loop");
      break;
    }

    state.PauseTiming();
    ::usleep(200 * 1000);  // let it idle before reading its memory
    rss = rss_kib(child->pid());
    child->kill(SIGKILL);
    child->wait();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["idle_rss_kib"] = static_cast<double>(rss);
}

void BM_TrivialProgram(benchmark::State& state) {
  for (auto _ : state) {
    auto r = quelvo::util::run_capture(TRIVIAL_EXE, {});
    if (!r || !r->status.success()) state.SkipWithError("trivial program failed");
  }
}

BENCHMARK(BM_QuelvoStartupToRunLoop)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_TrivialProgram)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
