#pragma once
// The microphone on Linux: PortAudio's default host (ALSA), its input devices by name, and input
// streams of 16-bit or float frames.
//
// PortAudio is started once per process, and every later PortAudio call of the program takes one
// lock (it is not thread-safe). Starting probes every ALSA and JACK device (10-170 ms, with about
// a hundred lines of complaints about absent cards), so the host starts it on an "audio-init"
// thread of its own when it is created, and the probe's ALSA and JACK messages go to the log at
// debug level instead of standard error; later ALSA messages are warnings, a repeated one logged
// once and then counted (log/repeats.h).
//
// The start can hang: JACK's client library opens a database shared by every process of the user
// (/dev/shm/jack_db-<uid>), and a process that ended inside that open leaves its lock held for
// good. So nobody waits for the start under the PortAudio lock: the main thread never waits for
// it (a call there fails with "The audio system is still starting", and the host announces a
// change of the device list once the start has ended), other threads wait a bounded time, and the
// end of the process waits for a start in progress (a bounded time) rather than cutting it off
// inside JACK's open.
//
// A device can hang too: ALSA's open of a device whose feeder never comes does not return. So
// every PortAudio call after the start runs on one "audio-device" thread, and its caller waits
// for it at most kDeviceCallLimit (device_call_limit()); after that the host answers "not
// answering" at once until the call returns. Dropping a stream does not wait for its close.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_host.h"

namespace quelvo::platform {

// How long a caller waits for a call to the device: kDeviceCallLimit (stretched in test builds by
// QUELVO_TEST_TIME_SCALE and the machine's load, as the tests' own waits are).
std::chrono::milliseconds device_call_limit();

// How the process starts PortAudio and who may wait for it. The first host created decides.
struct PortAudioStart {
  // Starts PortAudio: Pa_Initialize, answering its error code. Tests wrap it.
  std::function<int()> start;
  // True on a thread that must never wait for the start (the main thread).
  std::function<bool()> must_not_wait;
  // How long any other thread waits for the start, once; later calls fail at once until it ends.
  std::chrono::milliseconds wait_limit{10'000};
};

// Runs `body` with PortAudio started, on the thread that makes every PortAudio call; fails with
// the text of a failed or unfinished start, or of a call that has not returned within
// kDeviceCallLimit. Such a call goes on by itself, so `body` owns everything it uses.
Status with_portaudio(std::function<Status()> body);

// What the user can do when the audio system does not answer: its start has run longer than
// kDeviceCallLimit, or a call to a device has; none while it answers.
std::optional<std::string> audio_system_not_answering();

class PortAudioHost final : public AudioHost {
 public:
  // Starts PortAudio on an "audio-init" thread unless a start has already begun.
  explicit PortAudioHost(PortAudioStart start = {});
  ~PortAudioHost() override;

  // Ends every running stream from outside, as the audio system does when a device goes away:
  // PortAudio stops the stream without the program asking. For tests of that path.
  void end_streams_for_testing();

  struct StreamCore;

 protected:
  Result<std::vector<AudioDevice>> devices_impl() override;
  std::optional<AudioDevice> default_input_device_impl() override;
  // ALSA's "default" (and "sysdefault", "pulse", "pipewire", "jack") is a PCM of the
  // configuration that routes to wherever the sound server or the configuration sends it; where
  // that is stays unknown. Any other default is a device of its own.
  std::optional<std::string> default_input_target_impl() override;
  Result<StreamConfig> default_input_config_impl(const AudioDevice& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream_impl(const AudioDevice& device,
                                                               const StreamConfig& config,
                                                               InputCallbacks callbacks) override;
  void settle_before_exit_impl(std::chrono::milliseconds limit) override;

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<StreamCore>> streams_;
};

}  // namespace quelvo::platform
