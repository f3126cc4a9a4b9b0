// Resampling, the level meter and the level statistics.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/recorder.h"

namespace quelvo::audio {
namespace {

// The small ripple with a period of seven keeps the samples off a straight line, on which
// interpolating between the wrong neighbours could still give the right value.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i) * 0.01f + 0.001f * (i % 7);
  return x;
}

TEST(Resample, LinearPositionsAndLengths) {
  auto x = ramp(10);
  // The step is 48000 / 16000 = 3, and the length 10 / 3 is cut to 3, so x[9] is not used although
  // a fourth position would land on it.
  auto y = resample_linear_to_16k(x, 48000);
  EXPECT_EQ(y, (std::vector<float>{x[0], x[3], x[6]}));

  x = ramp(100);
  // The step is 2.75625, and 100 / 2.75625 = 36.28 gives 36 samples. Output 1 lies at 2.75625,
  // hence the weight 0.75625 on x[3] and the rest on x[2].
  y = resample_linear_to_16k(x, 44100);
  ASSERT_EQ(y.size(), 36u);
  EXPECT_FLOAT_EQ(y[1], 0.24375f * x[2] + 0.75625f * x[3]);

  // Up-sampling: 8 kHz doubles the length; the last position past the end repeats the sample.
  y = resample_linear_to_16k(std::vector<float>{0.0f, 1.0f}, 8000);
  EXPECT_EQ(y, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  EXPECT_TRUE(resample_linear_to_16k(std::vector<float>{}, 48000).empty());
}

// The stop resamples straight from the recording's chunks: sample for sample what one list
// gets, also across the chunks' edges; and the chunks joined are the samples in order.
TEST(Resample, FromChunksGivesTheSameSamples) {
  constexpr std::size_t kChunk = SampleChunks::kChunkSamples;
  // The sizes sit on both sides of a chunk's edge, where a slip in the indexing would show; the
  // largest needs a fourth, partly filled chunk.
  for (std::size_t n : {0ul, 1ul, 3ul, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 1234}) {
    auto x = ramp(n);
    SampleChunks chunks;
    // Appended in uneven pieces, some longer than a chunk.
    for (std::size_t at = 0, step = 999; at < n; at += step, step = step * 7 % 150001 + 1) {
      // The pieces run 999, 6994, 48959, 42712 and so on; min() cuts the last one to what is left.
      chunks.append(std::span<const float>(x).subspan(at, std::min(step, n - at)));
    }
    ASSERT_EQ(chunks.size(), n);
    for (std::uint32_t rate : {48000u, 44100u, 22050u, 11025u, 8000u}) {
      EXPECT_EQ(resample_linear_to_16k(chunks, rate), resample_linear_to_16k(x, rate))
          << n << " samples at " << rate << " Hz";
    }
    auto stats = level_stats(chunks), expected = level_stats(x);
    EXPECT_EQ(stats.rms, expected.rms);
    EXPECT_EQ(stats.mean_abs, expected.mean_abs);
    // take() comes after the comparisons because it leaves the chunks empty.
    EXPECT_EQ(chunks.take(), x) << n << " samples";
    EXPECT_TRUE(chunks.empty());
  }
}

TEST(MonoMix, ChannelsScaleAndShortFrames) {
  std::vector<float> out;
  const std::int16_t stereo[] = {16384, -16384, 32767, 32767, -32768, -32768};
  auto s = append_mono(std::span<const std::int16_t>(stereo), 2, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 0.0f);
  // Full scale is 32767, so that value maps to exactly 1 and -32768 lands just below -1 without
  // being clamped.
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_LT(out[2], -1.0f);
  EXPECT_EQ(s.frames, 3u);
  EXPECT_FLOAT_EQ(s.peak, 32768.0f / 32767.0f);

  out.clear();
  const float three[] = {0.3f, 0.3f, 0.3f, 0.9f};  // the last frame is cut short
  s = append_mono(std::span<const float>(three), 3, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
  EXPECT_FLOAT_EQ(out[1], 0.3f);  // 0.9 / 3, the full channel count
}

BlockSummary summary(float rms, float peak, std::size_t frames = 1000) {
  // The last value is the sum of squares that gives this rms: 0.02 over 1000 frames makes 0.4.
  return BlockSummary{frames, peak, static_cast<double>(rms) * rms * frames};
}

TEST(LevelMeter, CurveAndGuards) {
  EXPECT_NEAR(input_level_from_block(summary(0.02f, 0.1f)), 0.5426f, 1e-4);
  EXPECT_EQ(input_level_from_block(summary(0.045f, 0.05f)), 1.0f);
  EXPECT_EQ(input_level_from_block(summary(0.0075f, 0.01f)), 0.0f);
  EXPECT_EQ(input_level_from_block(BlockSummary{}), 0.0f);
  EXPECT_EQ(input_level_from_block(summary(0.01f, NAN)), 0.0f);

  std::vector<float> block(512, 0.0f), out;
  // One click among zeros: the rms is 0.5 / sqrt(512), about 0.022 and close to the 0.02 of the
  // first case, yet the level is 0.8191 against 0.5426.
  block[100] = 0.5f;
  EXPECT_NEAR(input_level_from_block(append_mono(std::span<const float>(block), 1, out)), 0.8191f,
              1e-4);

  EXPECT_EQ(guarded_level(NAN), 0.0f);
  // Infinity falls to 0 like NaN, while a finite value above 1 is held at 1.
  EXPECT_EQ(guarded_level(INFINITY), 0.0f);
  EXPECT_EQ(guarded_level(1.3f), 1.0f);
  EXPECT_EQ(guarded_level(-0.2f), 0.0f);
  EXPECT_EQ(guarded_level(0.25f), 0.25f);
}

TEST(LevelStats, Figures) {
  auto s = level_stats(std::vector<float>{0.0f, -0.5f, 0.002f, 1.0f});
  EXPECT_EQ(s.peak, 1.0f);
  EXPECT_FLOAT_EQ(s.mean_abs, 1.502f / 4);
  EXPECT_FLOAT_EQ(s.rms, std::sqrt((0.25f + 0.000004f + 1.0f) / 4));
  // Two of the four samples, -0.5 and 1.0, count as active; 0.002 is too quiet.
  EXPECT_FLOAT_EQ(s.active_ratio, 0.5f);
  EXPECT_EQ(s.clipped, 1u);
  // An empty list has to give zeros, not the NaN of a division by its length.
  auto empty = level_stats(std::vector<float>{});
  EXPECT_EQ(empty.peak, 0.0f);
  EXPECT_EQ(empty.rms, 0.0f);
  EXPECT_EQ(empty.clipped, 0u);
}

}  // namespace
}  // namespace quelvo::audio
