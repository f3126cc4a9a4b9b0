#pragma once
// Audio input: the devices of the default host, the default input device and its default
// configuration, and input streams that call back for every captured block.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace quelvo::platform {

// How long a caller waits for a call that may wait on the device (an open, a start, a format
// test) before it is told that the device does not answer.
inline constexpr std::chrono::milliseconds kDeviceCallLimit{2000};

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The short name of a format ("I16", "F32", ...).
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  SampleFormat format = SampleFormat::F32;
};

// One device of the host, as a plain value.
struct AudioDevice {
  std::string key;                  // the backend's identity of the device
  std::optional<std::string> name;  // none when the name cannot be read
  bool supports_input = false;
};

// An error of a running stream. `capture_ended`: the stream delivers nothing more (the device
// was removed or failed); the audio system has paused the stream before it reports this.
struct StreamError {
  std::string text;
  bool capture_ended = false;
};

// The callbacks of an input stream. Data arrives on the audio system's real-time thread, as
// interleaved samples of the stream's format; errors arrive on a thread of the audio system.
struct InputCallbacks {
  std::function<void(std::span<const std::int16_t>)> on_i16;
  std::function<void(std::span<const float>)> on_f32;
  std::function<void(const StreamError& error)> on_error;
};

// A built input stream; dropping it ends the capture (no callback runs after the destructor).
class InputStream {
 public:
  virtual ~InputStream() = default;
  Status play() { return play_impl(); }

 protected:
  virtual Status play_impl() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Every device of the host, in the host's order.
  Result<std::vector<AudioDevice>> devices() { return devices_impl(); }
  std::optional<AudioDevice> default_input_device() { return default_input_device_impl(); }
  // The name of the device that the default input leads to, as the user knows it; none when
  // that is unknown (the default is a name of the sound system for wherever it routes).
  std::optional<std::string> default_input_target() { return default_input_target_impl(); }
  Result<StreamConfig> default_input_config(const AudioDevice& device);
  // A stream with the given channel count and rate, the default buffer size, no time-out. Only
  // 16-bit integer and 32-bit float streams are built.
  Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device,
                                                          const StreamConfig& config,
                                                          InputCallbacks callbacks);

  // Called, on any thread, when the device list may have changed: for instance once the audio
  // system has finished starting after a caller was told it was still starting. One handler.
  void on_devices_changed(std::function<void()> handler);
  // Tells the handler that the device list may have changed.
  void announce_devices_changed();

  // Waits up to `limit` for work of the audio system that must not be cut off by the end of the
  // process (a start that holds a lock shared with other processes, the close of a stream). The
  // process is about to end.
  void settle_before_exit(std::chrono::milliseconds limit) { settle_before_exit_impl(limit); }

 protected:
  virtual void settle_before_exit_impl(std::chrono::milliseconds) {}
  virtual Result<std::vector<AudioDevice>> devices_impl() = 0;
  virtual std::optional<AudioDevice> default_input_device_impl() = 0;
  virtual std::optional<std::string> default_input_target_impl() {
    auto d = default_input_device();
    return d ? d->name : std::nullopt;
  }
  virtual Result<StreamConfig> default_input_config_impl(const AudioDevice& device) = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream_impl(
      const AudioDevice& device, const StreamConfig& config, InputCallbacks callbacks) = 0;

 private:
  std::mutex handler_mutex_;
  std::function<void()> devices_changed_;
};

}  // namespace quelvo::platform
