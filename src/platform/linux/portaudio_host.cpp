#include "platform/linux/portaudio_host.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <optional>

#include <fmt/format.h>

#include "log/log.h"
#include "log/repeats.h"
#include "util/thread.h"

namespace quelvo::platform {
namespace {

constexpr std::string_view kTarget = "quelvo_app_lib::audio";

// Every PortAudio call of the process runs under this lock.
std::mutex PORTAUDIO_MUTEX;
bool PORTAUDIO_READY = false;
std::optional<std::string> PORTAUDIO_FAILURE;
// While PortAudio probes the devices, ALSA's and JACK's complaints are expected noise.
std::atomic<bool> PORTAUDIO_PROBING{false};
// Later ALSA messages come from the streams' threads, some once per block read; a repeated one
// is logged once and then counted.
std::mutex ALSA_REPEATS_MUTEX;
log::RepeatGate ALSA_REPEATS;

void alsa_message(const char* file, int line, const char* function, int err, const char* format,
                  ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string message = err != 0
                            ? fmt::format("ALSA: {} ({}) at {}:{} ({})", text, snd_strerror(err),
                                          file, line, function)
                            : fmt::format("ALSA: {} at {}:{} ({})", text, file, line, function);
  if (PORTAUDIO_PROBING.load()) {
    log::debug(kTarget, "{}", message);
    return;
  }
  std::optional<std::string> admitted;
  {
    std::lock_guard lock(ALSA_REPEATS_MUTEX);
    admitted = ALSA_REPEATS.admit(message);
  }
  if (admitted) log::warn(kTarget, "{}", *admitted);
}

void jack_message(const char* text) {
  log::debug(kTarget, "JACK: {}", text);
}

std::string error_text(PaError error) {
  if (error == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText) {
      return fmt::format("{} ({})", Pa_GetErrorText(error), info->errorText);
    }
  }
  return Pa_GetErrorText(error);
}

// Caller holds PORTAUDIO_MUTEX.
Status initialise_locked() {
  if (PORTAUDIO_READY) return {};
  if (PORTAUDIO_FAILURE) return fail(*PORTAUDIO_FAILURE);
  snd_lib_error_set_handler(alsa_message);
  // libjack comes with PortAudio; its messages are set through functions found at run time, so
  // the program needs no JACK headers.
  using SetHandler = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, name))) set(jack_message);
  }
  PORTAUDIO_PROBING.store(true);
  PaError error = Pa_Initialize();
  PORTAUDIO_PROBING.store(false);
  if (error != paNoError) {
    PORTAUDIO_FAILURE = fmt::format("PortAudio could not start: {}", error_text(error));
    log::error(kTarget, "{}", *PORTAUDIO_FAILURE);
    return fail(*PORTAUDIO_FAILURE);
  }
  PORTAUDIO_READY = true;
  return {};
}

// The device of the default host with that name that supports input, else paNoDevice.
PaDeviceIndex find_input_locked(std::string_view name) {
  PaHostApiIndex api = Pa_GetDefaultHostApi();
  const PaHostApiInfo* host = api < 0 ? nullptr : Pa_GetHostApiInfo(api);
  if (!host) return paNoDevice;
  for (int i = 0; i < host->deviceCount; ++i) {
    PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
    const PaDeviceInfo* info = index < 0 ? nullptr : Pa_GetDeviceInfo(index);
    if (info && info->name && info->maxInputChannels > 0 && name == info->name) return index;
  }
  return paNoDevice;
}

AudioDevice describe(const PaDeviceInfo& info) {
  AudioDevice d;
  d.key = info.name ? info.name : "";
  if (info.name) d.name = info.name;
  d.supports_input = info.maxInputChannels > 0;
  return d;
}

PaStreamParameters input_parameters(PaDeviceIndex index, const PaDeviceInfo& info, int channels,
                                    SampleFormat format) {
  PaStreamParameters p{};
  p.device = index;
  p.channelCount = channels;
  p.sampleFormat = format == SampleFormat::I16 ? paInt16 : paFloat32;
  p.suggestedLatency = info.defaultLowInputLatency;
  return p;
}

const char* const kNoDevice = "The requested device is no longer available.";

}  // namespace

Status with_portaudio(const std::function<Status()>& body) {
  std::lock_guard lock(PORTAUDIO_MUTEX);
  TRY(initialise_locked());
  return body();
}

// What a stream shares with PortAudio's callback thread. The callbacks stay valid until
// Pa_CloseStream has returned, after which PortAudio calls none of them.
struct PortAudioHost::StreamCore {
  InputCallbacks callbacks;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  PaStream* stream = nullptr;
  std::atomic<bool> stopping{false};  // the program ends the stream: no error to report
};

namespace {

int on_data(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
            PaStreamCallbackFlags, void* user) {
  auto* core = static_cast<PortAudioHost::StreamCore*>(user);
  if (!input || frames == 0) return paContinue;
  std::size_t values = frames * core->channels;
  if (core->format == SampleFormat::I16) {
    core->callbacks.on_i16({static_cast<const std::int16_t*>(input), values});
  } else {
    core->callbacks.on_f32({static_cast<const float*>(input), values});
  }
  return paContinue;
}

// PortAudio calls this on its callback thread whenever the stream stops. Unless the program
// stopped it, the device went away or failed: the capture has ended.
void on_finished(void* user) {
  auto* core = static_cast<PortAudioHost::StreamCore*>(user);
  if (core->stopping.load()) return;
  core->callbacks.on_error(
      StreamError{"The input device stopped delivering audio; it was removed or failed.", true});
}

class PortAudioInputStream final : public InputStream {
 public:
  explicit PortAudioInputStream(std::shared_ptr<PortAudioHost::StreamCore> core)
      : core_(std::move(core)) {}
  ~PortAudioInputStream() override {
    core_->stopping.store(true);
    std::lock_guard lock(PORTAUDIO_MUTEX);
    Pa_AbortStream(core_->stream);
    Pa_CloseStream(core_->stream);
  }

 protected:
  Status play_impl() override {
    std::lock_guard lock(PORTAUDIO_MUTEX);
    if (PaError e = Pa_StartStream(core_->stream); e != paNoError) return fail(error_text(e));
    return {};
  }

 private:
  std::shared_ptr<PortAudioHost::StreamCore> core_;
};

}  // namespace

PortAudioHost::PortAudioHost() {
  // A failure to start the thread only moves the initialisation to the first use.
  (void)util::spawn_detached("audio-init", [] { (void)with_portaudio([] { return Status{}; }); });
}

Result<std::vector<AudioDevice>> PortAudioHost::devices_impl() {
  std::vector<AudioDevice> out;
  TRY(with_portaudio([&]() -> Status {
    PaHostApiIndex api = Pa_GetDefaultHostApi();
    if (api < 0) return fail(error_text(api));
    const PaHostApiInfo* host = Pa_GetHostApiInfo(api);
    if (!host) return fail("the default audio host has no information");
    for (int i = 0; i < host->deviceCount; ++i) {
      PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
      if (const PaDeviceInfo* info = index < 0 ? nullptr : Pa_GetDeviceInfo(index)) {
        out.push_back(describe(*info));
      }
    }
    return {};
  }));
  return out;
}

std::optional<AudioDevice> PortAudioHost::default_input_device_impl() {
  std::optional<AudioDevice> out;
  (void)with_portaudio([&]() -> Status {
    PaHostApiIndex api = Pa_GetDefaultHostApi();
    const PaHostApiInfo* host = api < 0 ? nullptr : Pa_GetHostApiInfo(api);
    if (!host || host->defaultInputDevice == paNoDevice) return {};
    const PaDeviceInfo* info = Pa_GetDeviceInfo(host->defaultInputDevice);
    if (info && info->maxInputChannels > 0) out = describe(*info);
    return {};
  });
  return out;
}

// The device's own rate; mono when the device can deliver it (else at most two channels, which
// the recorder mixes down); 16-bit samples where supported, else float.
Result<StreamConfig> PortAudioHost::default_input_config_impl(const AudioDevice& device) {
  StreamConfig config;
  TRY(with_portaudio([&]() -> Status {
    PaDeviceIndex index = find_input_locked(device.key);
    const PaDeviceInfo* info = index == paNoDevice ? nullptr : Pa_GetDeviceInfo(index);
    if (!info) return fail(kNoDevice);
    double rate = info->defaultSampleRate;
    if (!(rate >= 1 && rate <= 1e6)) return fail("the device reports no sample rate");
    config.sample_rate = static_cast<std::uint32_t>(std::lround(rate));
    auto supported = [&](int channels, SampleFormat format) {
      auto p = input_parameters(index, *info, channels, format);
      return Pa_IsFormatSupported(&p, nullptr, rate) == paFormatIsSupported;
    };
    int channels = supported(1, SampleFormat::I16) || supported(1, SampleFormat::F32)
                       ? 1
                       : std::min(info->maxInputChannels, 2);
    config.channels = static_cast<std::uint16_t>(channels);
    config.format = supported(channels, SampleFormat::I16) ? SampleFormat::I16 : SampleFormat::F32;
    return {};
  }));
  return config;
}

Result<std::unique_ptr<InputStream>> PortAudioHost::build_input_stream_impl(
    const AudioDevice& device, const StreamConfig& config, InputCallbacks callbacks) {
  auto core = std::make_shared<StreamCore>();
  core->callbacks = std::move(callbacks);
  core->channels = config.channels;
  core->format = config.format;
  TRY(with_portaudio([&]() -> Status {
    PaDeviceIndex index = find_input_locked(device.key);
    const PaDeviceInfo* info = index == paNoDevice ? nullptr : Pa_GetDeviceInfo(index);
    if (!info) return fail(kNoDevice);
    auto p = input_parameters(index, *info, config.channels, config.format);
    PaError e = Pa_OpenStream(&core->stream, &p, nullptr, config.sample_rate,
                              paFramesPerBufferUnspecified, paNoFlag, on_data, core.get());
    if (e != paNoError) return fail(error_text(e));
    if (e = Pa_SetStreamFinishedCallback(core->stream, on_finished); e != paNoError) {
      Pa_CloseStream(core->stream);
      return fail(error_text(e));
    }
    return {};
  }));
  {
    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    streams_.push_back(core);
  }
  return std::unique_ptr<InputStream>(std::make_unique<PortAudioInputStream>(core));
}

void PortAudioHost::end_streams_for_testing() {
  std::vector<std::shared_ptr<StreamCore>> cores;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : streams_) {
      if (auto core = w.lock()) cores.push_back(core);
    }
  }
  // Stopping (not aborting) lets the callback thread leave its loop and run the finished
  // callback by itself, as it does when a device fails; an abort cancels the thread inside a
  // blocking call instead, which ThreadSanitizer cannot follow.
  std::lock_guard lock(PORTAUDIO_MUTEX);
  for (auto& core : cores) {
    if (!core->stopping.load()) Pa_StopStream(core->stream);
  }
}

}  // namespace quelvo::platform
