// The log view's refresh: the last 1,000 lines of the newest log file, from a 1 MB and a 50 MB
// log. The cost must follow the lines asked for, not the size of the file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/log_commands.h"

namespace {

namespace fs = std::filesystem;

// A logs folder holding one log file of about `bytes` bytes, in the program's line format.
fs::path make_logs(const fs::path& root, std::size_t bytes) {
  fs::path logs = root / std::to_string(bytes);
  fs::create_directories(logs);
  std::ofstream out(logs / "quelvo_2026-01-01_000000.log", std::ios::binary);
  std::string line;
  char text[200];
  std::size_t written = 0;
  for (std::size_t i = 0; written < bytes; ++i) {
    const int n = std::snprintf(text, sizeof text,
                                "12:%02zu:%02zu.%03zu [INFO] quelvo_app_lib \xe2\x80\x94 Status "
                                "refresh %zu: recognizer ready, LLM server ready\n",
                                i / 60 % 60, i % 60, i % 1000, i);
    out.write(text, n);
    written += static_cast<std::size_t>(n);
  }
  return logs;
}

const fs::path& logs_of(std::size_t megabytes) {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "log-tail-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  static const fs::path one = make_logs(root, 1u << 20);
  static const fs::path fifty = make_logs(root, 50u << 20);
  static const bool cleaned = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return true;
  }();
  (void)cleaned;
  return megabytes == 1 ? one : fifty;
}

void BM_LogEntries1000(benchmark::State& state) {
  const fs::path& logs = logs_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = quelvo::log_commands::get_log_entries(logs, 1000);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->size());
  }
}
BENCHMARK(BM_LogEntries1000)
    ->ArgName("megabytes")
    ->Arg(1)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
