#pragma once
// The virtual microphones: named input devices, each playing its WAV data at its own rate,
// channel count and format, one of them the default. A device can be removed while it records.
//
// A running stream delivers its blocks when a test pumps it (on the test's thread, standing in
// for the real-time audio thread), or at once from an audio thread of its own when the device
// plays by itself.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_host.h"
#include "platform/virtual/wav.h"

namespace quelvo::platform {

struct VirtualAudioDevice {
  std::string name;
  bool name_readable = true;
  bool supports_input = true;
  WavData audio;  // the configuration and the samples it plays
  std::size_t block_frames = 512;
  bool plays_by_itself = false;  // deliver everything right after play, on an audio thread
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Runs on the opening thread as a stream is built, before anything else of the build: a test
  // holds the open there, as a device whose open waits.
  std::function<void()> on_open;
};

class VirtualAudioHost final : public AudioHost {
 public:
  void add_device(VirtualAudioDevice device);
  Status add_wav_device(std::string name, const std::filesystem::path& wav,
                        bool plays_by_itself = false);
  // The default input device by name (none: no default).
  void set_default(std::optional<std::string> name);
  // Whether the default is a routing name whose destination the host cannot tell.
  void set_default_routes_unknown(bool unknown);
  // Unplugs the device: a stream on it is paused and gets the error callback.
  void remove_device(std::string_view name);
  // Listing the devices fails with `error` (none: it succeeds), after `listings_first` more
  // listings that still succeed.
  void set_listing_error(std::optional<std::string> error, int listings_first = 0);
  // Delivers up to `max_frames` further frames of every playing stream on the device, in blocks;
  // answers the frames delivered.
  std::size_t pump(std::string_view name, std::size_t max_frames = SIZE_MAX);
  // Streams currently alive on the device.
  int open_streams(std::string_view name);

  struct StreamCore;

 protected:
  Result<std::vector<AudioDevice>> devices_impl() override;
  std::optional<AudioDevice> default_input_device_impl() override;
  std::optional<std::string> default_input_target_impl() override;
  Result<StreamConfig> default_input_config_impl(const AudioDevice& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream_impl(const AudioDevice& device,
                                                               const StreamConfig& config,
                                                               InputCallbacks callbacks) override;

 private:
  const VirtualAudioDevice* find_locked(std::string_view key) const;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const VirtualAudioDevice>> devices_;
  std::optional<std::string> default_;
  bool default_routes_unknown_ = false;
  std::optional<std::string> listing_error_;
  int listings_before_error_ = 0;
  std::vector<std::weak_ptr<StreamCore>> streams_;
};

}  // namespace quelvo::platform
