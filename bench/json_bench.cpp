// Parsing one JSON object with many keys, as a catalogue entry full of unknown keys gives it:
// the strict parser (duplicates refused) and the collecting one (duplicates kept, last wins),
// each at 1 MB and 10 MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "util/json.h"

namespace {

// An object of about `bytes` bytes: distinct keys with short string values.
std::string wide_object(std::size_t bytes) {
  std::string out = "{";
  char entry[64];
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    const int n =
        std::snprintf(entry, sizeof entry, "%s\"key_%zu\":\"value %zu\"", i == 0 ? "" : ",", i, i);
    out.append(entry, static_cast<std::size_t>(n));
  }
  out += '}';
  return out;
}

const std::string& document(std::size_t megabytes) {
  static const std::string one = wide_object(1 << 20);
  static const std::string ten = wide_object(10 << 20);
  return megabytes == 1 ? one : ten;
}

// Parses the document of `state.range(0)` MB once per iteration with `parse`.
template <typename Parse>
void parse_wide_object(benchmark::State& state, Parse parse) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto doc = parse(text);
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseStrictWideObject(benchmark::State& state) {
  parse_wide_object(state,
                    [](const std::string& text) { return quelvo::util::parse_strict(text); });
}
BENCHMARK(BM_ParseStrictWideObject)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_ParseCollectingWideObject(benchmark::State& state) {
  parse_wide_object(state, [](const std::string& text) {
    std::vector<std::string> duplicates;
    return quelvo::util::parse_collecting_duplicates(text, duplicates);
  });
}
BENCHMARK(BM_ParseCollectingWideObject)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
