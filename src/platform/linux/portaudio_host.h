#pragma once
// The microphone on Linux: PortAudio's default host (ALSA), its input devices by name, and input
// streams of 16-bit or float frames.
//
// PortAudio is initialised once per process, on first use, under one lock that every PortAudio
// call of the program takes (it is not thread-safe). Initialising probes every ALSA and JACK
// device (60-170 ms, with about a hundred lines of complaints about absent cards), so the host
// starts it on a thread of its own when it is created, and the probe's ALSA and JACK messages go
// to the log at debug level instead of standard error; later ALSA messages are warnings, a
// repeated one logged once and then counted (log/repeats.h).
#include <functional>
#include <memory>
#include <mutex>

#include "platform/audio_host.h"

namespace quelvo::platform {

// Runs `body` with PortAudio initialised, under the PortAudio lock; fails with the text of a
// failed initialisation.
Status with_portaudio(const std::function<Status()>& body);

class PortAudioHost final : public AudioHost {
 public:
  // Starts initialising PortAudio on an "audio-init" thread; the first call waits for it.
  PortAudioHost();

  // Ends every running stream from outside, as the audio system does when a device goes away:
  // PortAudio stops the stream without the program asking. For tests of that path.
  void end_streams_for_testing();

  struct StreamCore;

 protected:
  Result<std::vector<AudioDevice>> devices_impl() override;
  std::optional<AudioDevice> default_input_device_impl() override;
  Result<StreamConfig> default_input_config_impl(const AudioDevice& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream_impl(const AudioDevice& device,
                                                               const StreamConfig& config,
                                                               InputCallbacks callbacks) override;

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<StreamCore>> streams_;
};

}  // namespace quelvo::platform
