// The log view's refresh: the last 1,000 lines of the newest log file, from a 50 MB log against a
// log that holds just those 1,000 lines (the least any refresh reads). The cost must follow the
// lines asked for, not the size of the file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/log_commands.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLines = 1000;

// A logs folder holding one log file, in the program's line format, of about `bytes` bytes or of
// `lines` lines, whichever comes first.
fs::path make_logs(const fs::path& root, std::size_t bytes, std::size_t lines) {
  fs::path logs = root / (std::to_string(bytes) + "-" + std::to_string(lines));
  fs::create_directories(logs);
  std::ofstream out(logs / "quelvo_2026-01-01_000000.log", std::ios::binary);
  std::string line;
  char text[200];
  std::size_t written = 0;
  for (std::size_t i = 0; written < bytes && i < lines; ++i) {
    const int n = std::snprintf(text, sizeof text,
                                "12:%02zu:%02zu.%03zu [INFO] quelvo_app_lib \xe2\x80\x94 Status "
                                "refresh %zu: recognizer ready, LLM server ready\n",
                                i / 60 % 60, i % 60, i % 1000, i);
    out.write(text, n);
    written += static_cast<std::size_t>(n);
  }
  return logs;
}

// 0: the log of just the lines asked for; else a log of that many megabytes.
const fs::path& logs_of(std::size_t megabytes) {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "log-tail-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  static const fs::path just_those = make_logs(root, SIZE_MAX, kLines);
  static const fs::path fifty = make_logs(root, 50u << 20, SIZE_MAX);
  static const bool cleaned = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return true;
  }();
  (void)cleaned;
  return megabytes == 0 ? just_those : fifty;
}

void BM_LogEntries1000(benchmark::State& state) {
  const fs::path& logs = logs_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = quelvo::log_commands::get_log_entries(logs, kLines);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->size());
  }
}
BENCHMARK(BM_LogEntries1000)
    ->ArgName("megabytes")
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
