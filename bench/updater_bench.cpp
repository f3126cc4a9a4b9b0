// The update package's listing (`list_package`) of 2,000 links whose targets are 1,000 bytes
// long, against the same package with targets of 250 bytes, timed in pairs: a check whose cost
// follows the listing's size takes at most 4 times as long for 4 times the bytes per target;
// one that rebuilds each path on the way (quadratic in a target's length) takes near 16 times.
#include <benchmark/benchmark.h>

#include <string>

#include "paired.h"
#include "testing/tar_writer.h"
#include "updater/package_archive.h"

namespace {

using namespace quelvo;

// `links` links below a folder 30 levels deep, each with a target of `components` times "d/"
// and a last name: the first 30 lead through folders of the package, the rest through names
// it does not hold.
std::string package(int links, int components) {
  std::string deep = "top";
  for (int i = 0; i < 30; ++i) deep += "/d";
  std::string tar = testing::tar_header({.name = "top/", .type = '5', .mode = 0755}) +
                    testing::tar_file(deep + "/f", "x");
  std::string target;
  for (int i = 0; i < components; ++i) target += "d/";
  target += "x";
  for (int i = 0; i < links; ++i) {
    tar += testing::tar_pax('x', {{"linkpath", target}}) +
           testing::tar_header({.name = "top/l" + std::to_string(i), .type = '2'});
  }
  return testing::gzip(tar + testing::tar_end());
}

void BM_ListLongTargetsAgainstQuarterLength(benchmark::State& state) {
  const std::string long_targets = package(2000, 500);
  const std::string short_targets = package(2000, 125);
  bool failed = false;
  auto list = [&](const std::string& p) {
    return [&] {
      auto listed = updater::list_package(p, updater::unpacked_size_bound(p.size()));
      failed |= !listed || listed->size() != 2002;
      benchmark::DoNotOptimize(listed);
    };
  };
  for (auto _ : state) {
    bench::report(state, bench::time_pairs(2, 15, list(long_targets), list(short_targets)));
  }
  if (failed) state.SkipWithError("a listing failed");
}
BENCHMARK(BM_ListLongTargetsAgainstQuarterLength)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
