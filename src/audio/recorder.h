#pragma once
// AudioRecorder: microphone capture for one dictation at a time. Every captured frame becomes one
// mono float sample at the device's rate; stop hands the recording back at 16000 Hz mono.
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

// Linear interpolation from `rate` to 16000 Hz, no filter.
std::vector<float> resample_linear_to_16k(std::span<const float> samples, std::uint32_t rate);
// The same in the samples' own storage, for rates of 16000 Hz and above (each output sample is
// made only of input samples at its own index or later); other rates go through a new list.
void resample_linear_to_16k_in_place(std::vector<float>& samples, std::uint32_t rate);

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
  std::shared_ptr<util::Mutex<std::vector<float>>> samples_;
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
  std::shared_ptr<util::Mutex<std::vector<float>>> samples_;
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
