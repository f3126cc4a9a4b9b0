#pragma once
// AudioRecorder: microphone capture for one dictation at a time. Every captured frame becomes one
// mono float sample at the device's rate; stop hands the recording back at 16000 Hz mono.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.h"
#include "util/expected.h"
#include "util/mutex.h"

namespace quelvo::audio {

inline constexpr std::string_view kTarget = "quelvo_app_lib::audio";
inline constexpr std::uint32_t kTargetRate = 16000;

// What one block contributed: frames, the largest absolute mono sample, the sum of squares.
struct BlockSummary {
  std::size_t frames = 0;
  float peak = 0;
  double sum_squares = 0;
};

// Appends one mono sample per frame (the sum of the frame's values over the channel count; a
// short last frame is divided by the full count). 16-bit values count as v / 32767.
BlockSummary append_mono(std::span<const std::int16_t> block, std::uint16_t channels,
                         std::vector<float>& out);
BlockSummary append_mono(std::span<const float> block, std::uint16_t channels,
                         std::vector<float>& out);

// The recording while it grows: fixed-size chunks, so that appending a block never moves or
// re-zeroes what was captured before, whatever the recording's length; the capture lock is held
// for one block's copy. Stop joins the chunks (or resamples from them) once.
class SampleChunks {
 public:
  static constexpr std::size_t kChunkSamples = std::size_t{1} << 16;  // 256 KiB, 1.4 s at 48 kHz
  using Chunk = std::unique_ptr<float[]>;

  // Appends `mono` at the end, taking `spare` (a chunk of kChunkSamples made beforehand, outside
  // any lock) when a new chunk is needed, and making further ones itself when one is not enough.
  void append(std::span<const float> mono, Chunk& spare);
  void append(std::span<const float> mono) {
    Chunk none;
    append(mono, none);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float operator[](std::size_t i) const { return chunks_[i / kChunkSamples][i % kChunkSamples]; }
  // Calls `visit` with each chunk's filled part, in order.
  template <typename Visit>
  void for_each_span(Visit&& visit) const {
    for (std::size_t c = 0, left = size_; left > 0; ++c) {
      std::size_t n = std::min(left, kChunkSamples);
      visit(std::span<const float>(chunks_[c].get(), n));
      left -= n;
    }
  }
  // The samples in order as one list; the chunks are freed as they are copied.
  std::vector<float> take();

 private:
  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
};

// The display level in 0..1 of one block.
float input_level_from_block(const BlockSummary& block);

struct LevelStats {
  float peak = 0;
  float rms = 0;
  float mean_abs = 0;
  float active_ratio = 0;   // share of samples at or above 0.003
  std::size_t clipped = 0;  // samples at or above 0.999
};
LevelStats level_stats(std::span<const float> samples);
LevelStats level_stats(const SampleChunks& samples);

// Linear interpolation from `rate` to 16000 Hz, no filter.
std::vector<float> resample_linear_to_16k(std::span<const float> samples, std::uint32_t rate);
// The same from a recording's chunks.
std::vector<float> resample_linear_to_16k(const SampleChunks& samples, std::uint32_t rate);

// A capture whose stream plays, before it is a recorder's. Opening it is the only part of a
// start that waits on the device, so a caller can open it without holding its own locks and
// hand it to the recorder afterwards; dropping it ends the capture.
class AudioCapture {
 public:
  AudioCapture(AudioCapture&&) = default;
  AudioCapture& operator=(AudioCapture&&) = default;

 private:
  friend class AudioRecorder;
  AudioCapture() = default;
  std::shared_ptr<util::Mutex<SampleChunks>> samples_;
  std::shared_ptr<std::atomic<bool>> recording_;
  std::shared_ptr<std::atomic<float>> level_;
  std::shared_ptr<std::atomic<bool>> lost_;
  std::unique_ptr<platform::InputStream> stream_;
  std::uint32_t sample_rate_ = kTargetRate;
};

class AudioRecorder {
 public:
  AudioRecorder();
  AudioRecorder(AudioRecorder&&) = default;
  AudioRecorder& operator=(AudioRecorder&&) = default;

  // Opens and plays a capture of the device of that exact name, else of the system default, with
  // a buffer of its own. `on_lost` is called as the capture-lost handler below.
  static Result<AudioCapture> open(const std::optional<std::string>& device_name,
                                   std::function<void()> on_lost);
  // Makes `capture` the running recording, ending the one before.
  void adopt(AudioCapture capture);
  // Starts capturing from the device of that exact name, else from the system default: open and
  // adopt, with the capture-lost handler set here.
  Status start(const std::optional<std::string>& device_name);
  // Ends the capture and hands over the recording at 16000 Hz, leaving the recorder without it
  // (a second stop gives an empty recording); never fails, also when idle.
  Result<std::vector<float>> stop();
  // The live level of the latest block (raw: the level command guards it).
  float level() const { return level_->load(); }
  std::uint32_t sample_rate() const { return sample_rate_; }

  // Called once per recording, on a thread of the audio system, when its capture ends before
  // stop (the device was removed or failed). What was captured stays for stop.
  void set_capture_lost_handler(std::function<void()> handler) {
    on_capture_lost_ = std::move(handler);
  }
  // The capture of the latest start ended before stop.
  bool capture_lost() const { return capture_lost_->load(); }

 private:
  std::shared_ptr<util::Mutex<SampleChunks>> samples_;
  std::shared_ptr<std::atomic<bool>> recording_;
  std::shared_ptr<std::atomic<float>> level_;
  std::shared_ptr<std::atomic<bool>> capture_lost_;  // a new flag for every start
  std::function<void()> on_capture_lost_;
  std::unique_ptr<platform::InputStream> stream_;
  std::uint32_t sample_rate_ = kTargetRate;
};

// The level command's answer: 0 when not finite, else clamped to 0..1.
float guarded_level(float level);

}  // namespace quelvo::audio
