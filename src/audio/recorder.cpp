/*
 * Records an input device into mono float samples and hands them over at the target rate when the
 * recording stops. open() finds the device and starts a stream whose callback mixes each block to
 * mono, appends it to a chunked list and publishes a meter level; adopt() makes that capture the
 * recorder's own, and stop() ends it, moves the samples out and resamples them if needed. Callback
 * and recorder share the sample list under a mutex and the flags and level as atomics. Each
 * capture gets its own set of these, so a late callback of an older stream cannot touch a newer
 * recording.
 */
#include "audio/recorder.h"

#include <algorithm>
#include <cmath>

#include "log/log.h"
#include "platform/platform.h"

namespace quelvo::audio {
namespace {

template <typename T, typename Convert>
BlockSummary append_frames(std::span<const T> block, std::uint16_t channels,
                           std::vector<float>& out, Convert convert) {
  BlockSummary s;
  // Returns before the divisions below, which a channel count of zero would break, and leaves out
  // unchanged.
  if (channels == 0 || block.empty()) return s;
  const std::size_t n = block.size();
  const std::size_t full = n / channels;
  // Rounds up so that an incomplete last frame gets its own output sample: 5 samples in 2 channels
  // give full = 2 and frames = 3, and the third output is the fifth sample divided by 2.
  const std::size_t frames = (n + channels - 1) / channels;
  const std::size_t base = out.size();
  // Sized once before dst is taken, because a later resize could move the storage that dst points
  // into.
  out.resize(base + frames);
  float* dst = out.data() + base;
  const T* src = block.data();
  const float count = static_cast<float>(channels);
  // Several accumulators, so the adds do not wait on each other.
  double sq[4] = {0, 0, 0, 0};
  float peak = 0;
  std::size_t f = 0;
  auto emit = [&](std::size_t at, float mono) {
    dst[at] = mono;
    peak = std::max(peak, std::fabs(mono));
    sq[at & 3] += static_cast<double>(mono) * mono;
  };
  // The mono and stereo loops give the same mix as the general one, without an inner loop for each
  // frame.
  if (channels == 1) {
    for (; f < full; ++f) emit(f, convert(src[f]));
  } else if (channels == 2) {
    for (; f < full; ++f) emit(f, (convert(src[2 * f]) + convert(src[2 * f + 1])) / count);
  } else {
    for (; f < full; ++f) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += convert(src[f * channels + c]);
      emit(f, sum / count);
    }
  }
  if (frames > full) {  // a last frame cut short still divides by the full channel count
    float sum = 0;
    for (std::size_t i = full * channels; i < n; ++i) sum += convert(src[i]);
    emit(full, sum / count);
  }
  s.frames = frames;
  s.peak = peak;
  s.sum_squares = (sq[0] + sq[1]) + (sq[2] + sq[3]);
  return s;
}

void log_stats(std::string_view which, const LevelStats& s) {
  log::info(kTarget,
            "Recording level stats ({}): peak={:.6f}, rms={:.6f}, mean_abs={:.6f}, "
            "active_above_{:.3f}={:.1f}%, clipped_samples={}",
            which, s.peak, s.rms, s.mean_abs, 0.003, s.active_ratio * 100.0f, s.clipped);
}

}  // namespace

BlockSummary append_mono(std::span<const std::int16_t> block, std::uint16_t channels,
                         std::vector<float>& out) {
  // Dividing by 32767 maps the largest positive sample to exactly 1.0; the lowest one, -32768,
  // comes out slightly below -1.0.
  return append_frames(block, channels, out,
                       [](std::int16_t v) { return static_cast<float>(v) / 32767.0f; });
}

BlockSummary append_mono(std::span<const float> block, std::uint16_t channels,
                         std::vector<float>& out) {
  return append_frames(block, channels, out, [](float v) { return v; });
}

float input_level_from_block(const BlockSummary& block) {
  if (block.frames == 0) return 0.0f;
  float rms = static_cast<float>(std::sqrt(block.sum_squares / static_cast<double>(block.frames)));
  // A NaN sample leaves the peak alone, since std::max keeps its first argument when the
  // comparison fails, but it turns the sum of squares and so the rms into NaN. Both values are
  // therefore checked, and a bad block shows as silence.
  if (!std::isfinite(block.peak) || !std::isfinite(rms)) return 0.0f;
  // The rms reaches full scale at 0.045 and the peak at 0.2, but the peak counts for 0.72 at most,
  // so a short click cannot fill the meter by itself. An rms of 0.02475 gives a = 0.5; with a peak
  // below 0.14 that is also l, and the result is (0.42 / 0.92)^0.55, about 0.65.
  float a = std::clamp((rms - 0.0045f) / 0.0405f, 0.0f, 1.0f);
  float b = std::clamp((block.peak - 0.0045f) / 0.1955f, 0.0f, 1.0f) * 0.72f;
  float l = std::min(std::max(a, b), 1.0f);
  // Levels under the gate read as zero. Subtracting the gate below makes the curve start at 0
  // instead of jumping, and the exponent under 1 lifts quiet speech.
  if (l < 0.08f) return 0.0f;
  return std::clamp(std::pow((l - 0.08f) / 0.92f, 0.55f), 0.0f, 1.0f);
}

namespace {

// level_stats' sums, added in the samples' order across any number of spans.
struct StatsSums {
  // While samples are added, only the peak and the clipped count are kept here; result() fills the
  // means and the ratio into a copy.
  LevelStats s;
  // Doubles, because a float total over millions of samples would lose the small values added
  // late.
  double sum_abs = 0, sum_sq = 0;
  std::size_t active = 0, n = 0;

  void add(std::span<const float> x) {
    for (float v : x) {
      float a = std::fabs(v);
      s.peak = std::max(s.peak, a);
      sum_abs += a;
      sum_sq += static_cast<double>(v) * v;
      if (a >= 0.003f) ++active;
      if (a >= 0.999f) ++s.clipped;
    }
    n += x.size();
  }
  LevelStats result() const {
    // Without samples the divisions below would be 0 / 0.
    if (n == 0) return {};
    LevelStats out = s;
    double count = static_cast<double>(n);
    out.mean_abs = static_cast<float>(sum_abs / count);
    out.rms = static_cast<float>(std::sqrt(sum_sq / count));
    out.active_ratio = static_cast<float>(active) / static_cast<float>(n);
    return out;
  }
};

}  // namespace

LevelStats level_stats(std::span<const float> x) {
  StatsSums sums;
  sums.add(x);
  return sums.result();
}

LevelStats level_stats(const SampleChunks& x) {
  StatsSums sums;
  // One set of sums runs across the spans, so the recording need not be joined into one buffer for
  // its statistics.
  x.for_each_span([&](std::span<const float> part) { sums.add(part); });
  return sums.result();
}

namespace {

// Writes the `m` output samples of `n` input samples at `rate` to `out`. `x` is a pointer or
// anything else indexed by sample.
template <typename Samples>
void resample_into(const Samples& x, std::size_t n, std::uint32_t rate, float* out, std::size_t m) {
  // Input samples per output sample. At 48000 Hz it is 3 and output i is input 3i; at 44100 Hz it
  // is 2.75625, so output 1 lies at 2.75625 and mixes 0.24375 of x[2] with 0.75625 of x[3].
  const double ratio = static_cast<double>(rate) / 16000.0;
  for (std::size_t i = 0; i < m; ++i) {
    // Multiplied afresh for each sample rather than summed up, so rounding errors do not build up
    // over a long recording.
    double pos = ratio * static_cast<double>(i);
    auto k = static_cast<std::size_t>(pos);
    float v;
    if (k + 1 < n) {
      float f = static_cast<float>(pos - static_cast<double>(k));
      v = (1.0f - f) * x[k] + x[k + 1] * f;
    } else if (k < n) {
      // The last input sample has no right neighbour to blend with, so it is taken as it is. At
      // 8000 Hz, 4 inputs give 8 outputs, and the last one, at position 3.5, repeats x[3].
      v = x[k];
    } else {
      v = 0.0f;
    }
    out[i] = v;
  }
}

std::size_t resampled_length(std::size_t n, std::uint32_t rate) {
  const double ratio = static_cast<double>(rate) / 16000.0;
  // Rounds down: 1000 samples at 48000 Hz give 333. The rate must not be zero, which both callers
  // rule out first.
  return static_cast<std::size_t>(static_cast<double>(n) / ratio);
}

}  // namespace

std::vector<float> resample_linear_to_16k(std::span<const float> x, std::uint32_t rate) {
  if (rate == 0) return {};
  std::vector<float> out(resampled_length(x.size(), rate));
  resample_into(x.data(), x.size(), rate, out.data(), out.size());
  return out;
}

std::vector<float> resample_linear_to_16k(const SampleChunks& x, std::uint32_t rate) {
  if (rate == 0) return {};
  std::vector<float> out(resampled_length(x.size(), rate));
  // Reads the chunks by index, so the raw recording is not copied into one block first.
  resample_into(x, x.size(), rate, out.data(), out.size());
  return out;
}

void SampleChunks::append(std::span<const float> mono, Chunk& spare) {
  while (!mono.empty()) {
    std::size_t used = size_ % kChunkSamples;
    // A new chunk is needed only when the last one is exactly full or none exists yet. Moving from
    // spare leaves it null, which tells the caller to make another; a block that needs a second
    // new chunk allocates it here.
    if (used == 0 && size_ / kChunkSamples == chunks_.size()) {
      chunks_.push_back(spare ? std::move(spare)
                              : std::make_unique_for_overwrite<float[]>(kChunkSamples));
    }
    // Fills what is left of the current chunk and leaves the rest to the next round: with 10
    // places free and 25 samples to come, 10 go here and 15 into the next chunk. Samples already
    // stored never move.
    std::size_t n = std::min(mono.size(), kChunkSamples - used);
    std::copy_n(mono.data(), n, chunks_[size_ / kChunkSamples].get() + used);
    size_ += n;
    mono = mono.subspan(n);
  }
}

std::vector<float> SampleChunks::take() {
  std::vector<float> out;
  // Reserved in full, so the inserts below do not reallocate.
  out.reserve(size_);
  for (std::size_t c = 0; c < chunks_.size() && out.size() < size_; ++c) {
    std::size_t n = std::min(size_ - out.size(), kChunkSamples);
    out.insert(out.end(), chunks_[c].get(), chunks_[c].get() + n);
    // Each chunk is freed as soon as it is copied, so the copied part of a long recording is not
    // held twice.
    chunks_[c].reset();
  }
  chunks_.clear();
  size_ = 0;
  return out;
}

float guarded_level(float level) {
  // Checked before the clamp, which would let NaN through and turn positive infinity into a full
  // meter.
  if (!std::isfinite(level)) return 0.0f;
  return std::clamp(level, 0.0f, 1.0f);
}

// The shared objects exist from the start, because adopt() and stop() dereference them even if
// nothing was recorded before.
AudioRecorder::AudioRecorder()
    : samples_(std::make_shared<util::Mutex<SampleChunks>>()),
      recording_(std::make_shared<std::atomic<bool>>(false)),
      level_(std::make_shared<std::atomic<float>>(0.0f)),
      capture_lost_(std::make_shared<std::atomic<bool>>(false)) {}

// Sets up the capture in fresh objects and changes no member of the recorder, so a failure here
// leaves a recording in progress as it was. The capture returned is already running and collecting
// samples.
Result<AudioCapture> AudioRecorder::open(const std::optional<std::string>& device_name,
                                         std::function<void()> on_lost) {
  auto host = platform::current().audio_host;
  if (!host) return fail("No input device found");
  std::optional<platform::AudioDevice> device;
  if (device_name) {
    auto devices = host->devices();
    if (!devices) return fail("Failed to enumerate input devices: " + devices.error());
    for (const auto& d : *devices) {
      // The first input device with the chosen name wins. A name that is not found falls back to
      // the default, whereas a list that cannot be read is an error.
      if (d.supports_input && d.name && *d.name == *device_name) {
        device = d;
        break;
      }
    }
    if (device) {
      log::info(kTarget, "Using selected input device: {}", *device_name);
    } else {
      log::warn(kTarget,
                "Selected input device '{}' is unavailable, falling back to system default",
                *device_name);
    }
  }
  if (!device) device = host->default_input_device();
  if (!device) return fail("No input device found");
  log::info(kTarget, "Resolved input device: {}", device->name.value_or("Unknown input device"));

  auto config = host->default_input_config(*device);
  if (!config) return fail("Failed to get input config: " + config.error());
  AudioCapture capture;
  capture.sample_rate_ = config->sample_rate;
  log::info(kTarget, "Device sample rate: {}", capture.sample_rate_);

  capture.samples_ = std::make_shared<util::Mutex<SampleChunks>>();
  // True before the stream exists, because the callback drops blocks while it is false and blocks
  // may arrive as soon as the stream plays.
  capture.recording_ = std::make_shared<std::atomic<bool>>(true);
  capture.level_ = std::make_shared<std::atomic<float>>(0.0f);
  capture.lost_ = std::make_shared<std::atomic<bool>>(false);

  platform::InputCallbacks callbacks;
  const std::uint16_t channels = config->channels;
  // One block is mixed to mono outside the capture lock, into a list that keeps its capacity
  // from block to block; the next chunk is made outside the lock too, so the lock covers one
  // block's copy and nothing is allocated or moved under it.
  struct BlockState {
    std::vector<float> mono;
    SampleChunks::Chunk spare;
  };
  // The state sits behind a shared pointer because it owns a move-only chunk, while on_block is
  // copied into the callback chosen below. It has no lock of its own, so the stream must deliver
  // its blocks one at a time.
  auto on_block = [samples = capture.samples_, recording = capture.recording_,
                   level = capture.level_, channels,
                   state = std::make_shared<BlockState>()](auto block) {
    if (!recording->load(std::memory_order_acquire)) return;
    state->mono.clear();
    BlockSummary s = append_mono(block, channels, state->mono);
    // Empty only on the first block or after append() took the spare for a new chunk.
    if (!state->spare) {
      state->spare = std::make_unique_for_overwrite<float[]>(SampleChunks::kChunkSamples);
    }
    samples->lock()->append(state->mono, state->spare);
    level->store(input_level_from_block(s), std::memory_order_release);
  };
  switch (config->format) {
    case platform::SampleFormat::I16:
      callbacks.on_i16 = [on_block](std::span<const std::int16_t> b) { on_block(b); };
      break;
    case platform::SampleFormat::F32:
      callbacks.on_f32 = [on_block](std::span<const float> b) { on_block(b); };
      break;
    default:
      return fail(fmt::format("Unsupported sample format: {}",
                              platform::sample_format_name(config->format)));
  }
  // A capture that ends while recording is reported, so the dictation is not cut short
  // unnoticed; the flag belongs to this capture, so a late error of an older stream reports
  // nothing.
  callbacks.on_error = [recording = capture.recording_, lost = capture.lost_,
                        on_lost = std::move(on_lost)](const platform::StreamError& error) {
    log::error(kTarget, "Audio stream error: {}", error.text);
    // The order matters: the exchange comes last, so only an error that ends a running capture
    // sets the flag, and on_lost is called at most once for each capture.
    if (!error.capture_ended || !recording->load() || lost->exchange(true)) return;
    log::warn(kTarget, "The input device stopped delivering audio during the recording");
    if (on_lost) on_lost();
  };
  auto stream = host->build_input_stream(*device, *config, std::move(callbacks));
  if (!stream) return fail("Failed to build stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) {
    return fail("Failed to start stream: " + played.error());
  }
  capture.stream_ = std::move(*stream);
  return capture;
}

void AudioRecorder::adopt(AudioCapture capture) {
  // Turned off first, so that the previous stream's blocks and errors are ignored while it is
  // being replaced.
  recording_->store(false);
  stream_ = std::move(capture.stream_);
  samples_ = std::move(capture.samples_);
  recording_ = std::move(capture.recording_);
  level_ = std::move(capture.level_);
  capture_lost_ = std::move(capture.lost_);
  sample_rate_ = capture.sample_rate_;
  log::info(kTarget, "Recording started");
}

Status AudioRecorder::start(const std::optional<std::string>& device_name) {
  // Returns on failure before adopt(), so the previous recording is replaced only once the new
  // capture runs.
  TRY_ASSIGN(auto capture, open(device_name, on_capture_lost_));
  adopt(std::move(capture));
  return {};
}

Result<std::vector<float>> AudioRecorder::stop() {
  recording_->store(false);
  stream_.reset();
  // Reset after the stream is dropped, since a block still being handled could otherwise store its
  // level over the zero.
  level_->store(0.0f);
  // The recording moves out: no block is appended after the stream's drop, and the recorder
  // keeps no copy of it.
  SampleChunks raw = samples_->exchange({});
  log::info(kTarget, "Recording stopped, {} raw samples at {}Hz", raw.size(), sample_rate_);
  log_stats("raw", level_stats(raw));
  if (sample_rate_ == kTargetRate) return raw.take();
  std::vector<float> samples = resample_linear_to_16k(raw, sample_rate_);
  // Frees the raw chunks before the second pass over the samples; only the resampled copy is still
  // needed.
  raw = {};
  log::info(kTarget, "Resampled to {} samples at {}Hz", samples.size(), kTargetRate);
  log_stats("16kHz", level_stats(std::span<const float>(samples)));
  return samples;
}

}  // namespace quelvo::audio
