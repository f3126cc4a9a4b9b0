// Audio costs: resampling a long recording against one plain pass over the same samples, and one
// capture callback block against copying the block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "audio/recorder.h"

namespace {

using quelvo::audio::append_mono;
using quelvo::audio::input_level_from_block;
using quelvo::audio::resample_linear_to_16k;
using quelvo::audio::SampleChunks;

// 180 s of 48 kHz stereo float, mixed to mono as the recorder keeps it.
const std::vector<float>& long_recording() {
  static const std::vector<float> mono = [] {
    std::vector<float> stereo(48000 * 180 * 2);
    for (std::size_t i = 0; i < stereo.size(); ++i) {
      stereo[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0123f);
    }
    std::vector<float> out;
    append_mono(std::span<const float>(stereo), 2, out);
    return out;
  }();
  return mono;
}

void BM_ResampleToSixteenKilohertz(benchmark::State& state) {
  const auto& x = long_recording();
  for (auto _ : state) {
    auto y = resample_linear_to_16k(x, 48000);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_ResampleToSixteenKilohertz)->Unit(benchmark::kMillisecond);

// The same from the recording's chunks, as the stop resamples.
void BM_ResampleFromChunks(benchmark::State& state) {
  static const SampleChunks chunks = [] {
    SampleChunks c;
    c.append(long_recording());
    return c;
  }();
  for (auto _ : state) {
    auto y = quelvo::audio::resample_linear_to_16k(chunks, 48000);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_ResampleFromChunks)->Unit(benchmark::kMillisecond);

// The whole capture path: mix 180 s of stereo to mono and resample, against one summing pass.
// The mono buffer keeps its capacity between runs, as the recorder's buffer has grown by the
// time a recording stops; first-touch page faults of a fresh 35 MB buffer are not ours.
void BM_MixAndResample(benchmark::State& state) {
  static std::vector<float> stereo(48000 * 180 * 2, 0.25f);
  std::vector<float> mono;
  mono.reserve(48000 * 180);
  for (auto _ : state) {
    mono.clear();
    append_mono(std::span<const float>(stereo), 2, mono);
    auto y = resample_linear_to_16k(mono, 48000);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_MixAndResample)->Unit(benchmark::kMillisecond);

void BM_PlainSumPass(benchmark::State& state) {
  static std::vector<float> stereo(48000 * 180 * 2, 0.25f);
  for (auto _ : state) {
    float sum = std::accumulate(stereo.begin(), stereo.end(), 0.0f);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PlainSumPass)->Unit(benchmark::kMillisecond);

constexpr std::size_t kBlockFrames = 512;

// What the capture callback does with one block: mix it to mono into a list that keeps its
// capacity, make the next chunk when the recording needs one, and append it to the recording's
// chunks. The recording starts again every 3 minutes at 48 kHz, so chunks are made and freed.
void BM_CallbackBlock(benchmark::State& state) {
  std::vector<std::int16_t> block(kBlockFrames * 2);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 37);
  SampleChunks samples;
  std::vector<float> mono;
  SampleChunks::Chunk spare;
  for (auto _ : state) {
    if (samples.size() > 48000 * 180) samples = {};
    mono.clear();
    auto s = append_mono(std::span<const std::int16_t>(block), 2, mono);
    if (!spare) spare = std::make_unique_for_overwrite<float[]>(SampleChunks::kChunkSamples);
    samples.append(mono, spare);
    benchmark::DoNotOptimize(input_level_from_block(s));
  }
}
BENCHMARK(BM_CallbackBlock);

void BM_CopyBlock(benchmark::State& state) {
  std::vector<std::int16_t> block(kBlockFrames * 2, 7), copy(kBlockFrames * 2);
  for (auto _ : state) {
    std::memcpy(copy.data(), block.data(), block.size() * sizeof(std::int16_t));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyBlock);

}  // namespace

BENCHMARK_MAIN();
