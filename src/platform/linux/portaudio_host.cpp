#include "platform/linux/portaudio_host.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "log/repeats.h"
#include "util/thread.h"

namespace quelvo::platform {
namespace {

constexpr std::string_view kTarget = "quelvo_app_lib::audio";

// While PortAudio probes the devices, ALSA's and JACK's complaints are expected noise.
std::atomic<bool> PORTAUDIO_PROBING{false};
// Later ALSA messages come from the streams' threads, some once per block read; a repeated one
// is logged once and then counted. Allocated once and never freed: a stream's thread, or a close
// still running on the device thread, may report while the process's static objects are
// destroyed.
struct AlsaRepeats {
  std::mutex mutex;
  log::RepeatGate gate;
};
AlsaRepeats& alsa_repeats() {
  static auto* repeats = new AlsaRepeats;
  return *repeats;
}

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
    auto& repeats = alsa_repeats();
    std::lock_guard lock(repeats.mutex);
    admitted = repeats.gate.admit(message);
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

// The one start of PortAudio in the process. Allocated once and never freed: the "audio-init"
// thread may still be inside a hung start while the process's static objects are destroyed.
enum class StartPhase { NotBegun, Running, Ended };
struct StartState {
  std::mutex mutex;
  std::condition_variable ended;
  StartPhase phase = StartPhase::NotBegun;
  bool configured = false;
  PortAudioStart options;
  std::optional<std::string> failure;           // the start ended with this error
  std::chrono::steady_clock::time_point began;  // when the start began
  bool turned_away = false;                     // a caller got no answer while the start ran
  bool gave_up = false;                         // a caller waited the whole limit
  // The hosts to tell when a start that callers could not wait for has ended.
  std::mutex hosts_mutex;
  std::vector<PortAudioHost*> hosts;
};

StartState& start_state() {
  static auto* state = new StartState;
  return *state;
}

}  // namespace

std::chrono::milliseconds device_call_limit() {
#if QUELVO_TEST_OVERRIDES
  // Test builds: stretched like the tests' own waits, by QUELVO_TEST_TIME_SCALE and by the
  // machine's load (the one-minute load average per usable processor, at least 1), since under a
  // sanitizer every open of the tests' devices takes seconds on a loaded machine.
  static const double sanitizer = [] {
    const char* text = std::getenv("QUELVO_TEST_TIME_SCALE");
    const double scale = text ? std::strtod(text, nullptr) : 1.0;
    return scale >= 1.0 && scale <= 100.0 ? scale : 1.0;
  }();
  double load = 0;
  cpu_set_t cpus;
  const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (::getloadavg(&load, 1) != 1) load = 0;
  const double scale = sanitizer * std::clamp(load / std::max(1, count), 1.0, 10.0);
  // In whole tenths of a second, as the messages name it.
  return std::chrono::milliseconds(
      100 * std::llround(static_cast<double>(kDeviceCallLimit.count()) * scale / 100.0));
#else
  return kDeviceCallLimit;
#endif
}

namespace {

constexpr std::string_view kStillStarting = "The audio system is still starting";
constexpr auto kExitWait = std::chrono::seconds(3);

double seconds(std::chrono::milliseconds d) {
  return std::chrono::duration<double>(d).count();
}

void wait_while_running(std::chrono::milliseconds limit) {
  auto& s = start_state();
  std::unique_lock lock(s.mutex);
  s.ended.wait_for(lock, limit, [&] { return s.phase != StartPhase::Running; });
}

// Runs on the "audio-init" thread.
void run_start() {
  auto& s = start_state();
  std::function<int()> start;
  {
    std::lock_guard lock(s.mutex);
    start = s.options.start;
  }
  snd_lib_error_set_handler(alsa_message);
  // libjack comes with PortAudio; its messages are set through functions found at run time, so
  // the program needs no JACK headers.
  using SetHandler = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, name))) set(jack_message);
  }
  PORTAUDIO_PROBING.store(true);
  const auto began = std::chrono::steady_clock::now();
  auto error = static_cast<PaError>(start());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  PORTAUDIO_PROBING.store(false);
  // No other PortAudio call runs before the phase below says the start has ended.
  std::optional<std::string> failure;
  if (error != paNoError) failure = fmt::format("PortAudio could not start: {}", error_text(error));
  bool announce = false;
  bool late = false;
  {
    std::lock_guard lock(s.mutex);
    s.failure = failure;
    s.phase = StartPhase::Ended;
    announce = s.turned_away || s.gave_up;
    late = s.gave_up;
  }
  s.ended.notify_all();
  if (failure) {
    log::error(kTarget, "{}", *failure);
  } else if (late) {
    log::info(kTarget, "PortAudio has started after all, in {} ms; the microphone is available",
              took.count());
  } else {
    log::info(kTarget, "PortAudio started in {} ms", took.count());
  }
  if (!announce) return;
  std::lock_guard lock(s.hosts_mutex);
  for (auto* host : s.hosts) host->announce_devices_changed();
}

// Caller holds the start's mutex. The first call with options keeps them.
void begin_locked(StartState& s, PortAudioStart options) {
  if (!s.configured) {
    if (!options.start) options.start = [] { return static_cast<int>(Pa_Initialize()); };
    s.options = std::move(options);
    s.configured = true;
  }
  if (s.phase != StartPhase::NotBegun) return;
  static std::once_flag exit_wait;
  // Ending the process inside JACK's open would leave its shared lock held for every later
  // program of the user.
  std::call_once(exit_wait, [] { std::atexit([] { wait_while_running(kExitWait); }); });
  s.phase = StartPhase::Running;
  s.began = std::chrono::steady_clock::now();
  if (auto spawned = util::spawn_detached("audio-init", run_start); !spawned) {
    s.phase = StartPhase::NotBegun;
    log::warn(kTarget, "PortAudio's start thread could not start: {}", spawned.error());
  }
}

// Waits, as far as this thread may, until PortAudio has started; fails with why it has not.
Status wait_for_start() {
  auto& s = start_state();
  std::unique_lock lock(s.mutex);
  begin_locked(s, {});
  if (s.phase == StartPhase::NotBegun) {
    return fail("PortAudio could not start: no thread could be started for it");
  }
  if (s.phase == StartPhase::Running) {
    if (s.options.must_not_wait && s.options.must_not_wait()) {
      s.turned_away = true;
      return fail(std::string(kStillStarting));
    }
    auto stuck = fmt::format(
        "The audio system did not start within {:g} s: PortAudio's start "
        "has not returned",
        seconds(s.options.wait_limit));
    if (s.gave_up) return fail(stuck);
    if (!s.ended.wait_for(lock, s.options.wait_limit,
                          [&] { return s.phase == StartPhase::Ended; })) {
      s.gave_up = true;
      log::error(kTarget,
                 "PortAudio's start has not returned after {:g} s; the microphone is unavailable "
                 "until it does. A program that ended during its own start of the audio system "
                 "can leave the lock of JACK's shared database (/dev/shm/jack_db-{}) held: when no "
                 "program uses audio, removing that folder frees it.",
                 seconds(s.options.wait_limit), ::getuid());
      return fail(stuck);
    }
  }
  if (s.failure) return fail(*s.failure);
  return {};
}

// Every PortAudio call of the process after the start runs on one "audio-device" thread, in the
// order asked for. A call can wait on the device for good (ALSA's open of a device whose feeder
// never comes), so a caller waits for its call a bounded time only; a call that has not returned
// by then leaves the thread "not answering", and every later call fails at once until it returns.
// The thread and its queue are never freed: a call may still hang while the process ends.
class DeviceThread {
 public:
  // Queues `job`; false when the thread cannot be started.
  bool post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      if (auto spawned = util::spawn_detached("audio-device", [this] { run(); }); !spawned) {
        log::warn(kTarget, "The audio device thread could not start: {}", spawned.error());
        return false;
      }
      started_ = true;
    }
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }
  // Why no call is answered now: the running call has not returned within the limit.
  std::optional<std::string> not_answering() {
    std::lock_guard lock(mutex_);
    if (!busy_since_ || std::chrono::steady_clock::now() - *busy_since_ < device_call_limit()) {
      return std::nullopt;
    }
    return not_answering_text();
  }
  // Waits up to `limit` until every call asked for has run (the closes of dropped streams).
  void wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_since_; });
  }
  // A caller gave up on its call: logged once for each call that hangs.
  void gave_up() {
    std::lock_guard lock(mutex_);
    if (!busy_since_ || std::exchange(hang_logged_, true)) return;
    log::error(kTarget,
               "The audio device has not answered PortAudio for {:g} s; the microphone is "
               "unavailable until it does",
               seconds(device_call_limit()));
  }

  static std::string not_answering_text() {
    return fmt::format(
        "The audio system is not answering: a call to the audio device has not returned "
        "within {:g} s",
        seconds(device_call_limit()));
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        busy_since_ = std::chrono::steady_clock::now();
      }
      job();
      std::lock_guard lock(mutex_);
      if (std::exchange(hang_logged_, false)) {
        log::info(
            kTarget, "The audio device answered again after {:.1f} s",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *busy_since_).count());
      }
      busy_since_.reset();
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
  std::optional<std::chrono::steady_clock::time_point> busy_since_;
  bool hang_logged_ = false;
};

DeviceThread& device_thread() {
  static auto* thread = new DeviceThread;
  return *thread;
}

// How long the main thread waits for a call behind one that is still running.
constexpr auto kMainThreadCallLimit = std::chrono::milliseconds(250);

bool must_not_wait() {
  auto& s = start_state();
  std::function<bool()> test;
  {
    std::lock_guard lock(s.mutex);
    test = s.options.must_not_wait;
  }
  return test && test();
}

// Runs `body` on the device thread once PortAudio has started and answers its result. A caller
// that waited the limit gets the "not answering" failure (the main thread waits a quarter of a
// second at most); the call goes on by itself and its result, when it comes, goes to `discard`.
// So `body` owns everything it uses.
template <typename T>
Result<T> call_portaudio(std::function<Result<T>()> body,
                         std::function<void(Result<T>&)> discard = {}) {
  TRY(wait_for_start());
  const bool main_thread = must_not_wait();
  const auto limit = main_thread ? kMainThreadCallLimit : device_call_limit();
  auto& thread = device_thread();
  if (auto stuck = thread.not_answering()) return fail(*stuck);
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> result;
    bool abandoned = false;
  };
  auto slot = std::make_shared<Slot>();
  bool posted = thread.post([slot, body = std::move(body), discard = std::move(discard)] {
    Result<T> result = body();
    std::unique_lock lock(slot->mutex);
    if (slot->abandoned) {
      lock.unlock();
      if (discard) discard(result);
      return;
    }
    slot->result = std::move(result);
    slot->done.notify_all();
  });
  if (!posted) return fail("PortAudio could not be called: no thread could be started for it");
  std::unique_lock lock(slot->mutex);
  if (!slot->done.wait_for(lock, limit, [&] { return slot->result.has_value(); })) {
    slot->abandoned = true;
    lock.unlock();
    if (auto stuck = thread.not_answering()) {
      thread.gave_up();
      return fail(*stuck);
    }
    if (main_thread) {
      return fail(
          fmt::format("The audio system is busy: it did not answer within {:g} s", seconds(limit)));
    }
    thread.gave_up();
    return fail(DeviceThread::not_answering_text());
  }
  return std::move(*slot->result);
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

std::optional<std::string> audio_system_not_answering() {
  auto& s = start_state();
  {
    std::lock_guard lock(s.mutex);
    if (s.phase == StartPhase::Running &&
        std::chrono::steady_clock::now() - s.began >= device_call_limit()) {
      return fmt::format(
          "The audio system is not answering: its start has not returned. A program that ended "
          "during its own start of the audio system can leave the lock of JACK's shared database "
          "(/dev/shm/jack_db-{}) held. When no program uses audio, remove that folder, then quit "
          "Quelvo and start it again.",
          ::getuid());
    }
    if (s.phase != StartPhase::Ended) return std::nullopt;
  }
  if (device_thread().not_answering()) {
    return fmt::format(
        "The audio system is not answering: opening the microphone has not returned within "
        "{:g} s. Check that the input device works in your sound settings, or choose another "
        "microphone in Quelvo, then quit Quelvo and start it again.",
        seconds(device_call_limit()));
  }
  return std::nullopt;
}

Status with_portaudio(std::function<Status()> body) {
  return call_portaudio<void>(std::move(body));
}

// What a stream shares with PortAudio's callback thread and the device thread. The core lives
// until its stream is closed on the device thread, which may come long after the program has
// dropped the stream; the callbacks run only until the drop (`detached`).
struct PortAudioHost::StreamCore {
  InputCallbacks callbacks;
  // Held by PortAudio's thread while it calls back, and by the drop to end the callbacks.
  std::mutex callback_mutex;
  bool detached = false;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  PaStream* stream = nullptr;
  std::atomic<bool> stopping{false};  // the program ends the stream: no error to report
  // The steady-clock time of the latest block (nanoseconds), for the stall watch.
  std::atomic<std::int64_t> last_block_ns{0};
  // The stall watch: its thread, and what the stream's end wakes it with. A report from it
  // runs under `watch_mutex`, which the end takes, so none runs after the stream has gone.
  std::mutex watch_mutex;
  std::condition_variable watch_wake;
  std::thread watch;
};

namespace {

// A capture whose device delivers nothing for this long has ended: the process or server that
// fed the device died, or the device hangs. PortAudio itself reports nothing then.
constexpr auto kStallLimit = std::chrono::seconds(1);
constexpr auto kStallCheckEvery = std::chrono::milliseconds(100);

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Watches a playing stream until it ends; reports a stall once, as a lost capture.
void watch_for_stall(PortAudioHost::StreamCore* core) {
  std::unique_lock lock(core->watch_mutex);
  while (!core->stopping.load()) {
    core->watch_wake.wait_for(lock, kStallCheckEvery);
    if (core->stopping.load()) return;
    auto quiet = std::chrono::nanoseconds(steady_ns() - core->last_block_ns.load());
    if (quiet >= kStallLimit) {
      core->callbacks.on_error(StreamError{
          fmt::format("The input device delivered no audio for {} ms; it hangs or "
                      "what fed it has ended.",
                      std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()),
          true});
      return;
    }
  }
}

}  // namespace

namespace {

int on_data(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
            PaStreamCallbackFlags, void* user) {
  auto* core = static_cast<PortAudioHost::StreamCore*>(user);
  core->last_block_ns.store(steady_ns());
  if (!input || frames == 0) return paContinue;
  std::lock_guard lock(core->callback_mutex);
  if (core->detached) return paContinue;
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
  std::lock_guard lock(core->callback_mutex);
  if (core->stopping.load() || core->detached) return;
  core->callbacks.on_error(
      StreamError{"The input device stopped delivering audio; it was removed or failed.", true});
}

class PortAudioInputStream final : public InputStream {
 public:
  explicit PortAudioInputStream(std::shared_ptr<PortAudioHost::StreamCore> core)
      : core_(std::move(core)) {}
  ~PortAudioInputStream() override {
    {
      std::lock_guard watch(core_->watch_mutex);
      core_->stopping.store(true);
    }
    core_->watch_wake.notify_all();
    if (core_->watch.joinable()) core_->watch.join();
    {
      std::lock_guard lock(core_->callback_mutex);
      core_->detached = true;
    }
    // The close waits on the device, so the drop does not: the device thread closes the stream
    // after whatever it does now, and before any later open.
    device_thread().post([core = core_] {
      Pa_AbortStream(core->stream);
      Pa_CloseStream(core->stream);
    });
  }

 protected:
  Status play_impl() override {
    TRY(with_portaudio([core = core_]() -> Status {
      if (PaError e = Pa_StartStream(core->stream); e != paNoError) return fail(error_text(e));
      return {};
    }));
    if (!core_->watch.joinable()) {
      core_->last_block_ns.store(steady_ns());
      auto* core = core_.get();
      try {
        core_->watch = std::thread([core] {
          util::set_thread_name("audio-watch");
          watch_for_stall(core);
        });
      } catch (const std::system_error& e) {
        // Without the watch the capture still runs; only a stall goes unnoticed.
        log::warn(kTarget, "The audio stall watch could not start: {}", e.what());
      }
    }
    return {};
  }

 private:
  std::shared_ptr<PortAudioHost::StreamCore> core_;
};

}  // namespace

PortAudioHost::PortAudioHost(PortAudioStart start) {
  auto& s = start_state();
  {
    std::lock_guard lock(s.hosts_mutex);
    s.hosts.push_back(this);
  }
  std::lock_guard lock(s.mutex);
  // A failure to start the thread only moves the start to the first use.
  begin_locked(s, std::move(start));
}

PortAudioHost::~PortAudioHost() {
  auto& s = start_state();
  std::lock_guard lock(s.hosts_mutex);
  std::erase(s.hosts, this);
}

void PortAudioHost::settle_before_exit_impl(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  wait_while_running(limit);
  // The streams dropped last are closed before the end, so no device is left open mid-capture.
  device_thread().wait_idle(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
}

Result<std::vector<AudioDevice>> PortAudioHost::devices_impl() {
  return call_portaudio<std::vector<AudioDevice>>([]() -> Result<std::vector<AudioDevice>> {
    PaHostApiIndex api = Pa_GetDefaultHostApi();
    if (api < 0) return fail(error_text(api));
    const PaHostApiInfo* host = Pa_GetHostApiInfo(api);
    if (!host) return fail("the default audio host has no information");
    std::vector<AudioDevice> out;
    for (int i = 0; i < host->deviceCount; ++i) {
      PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
      if (const PaDeviceInfo* info = index < 0 ? nullptr : Pa_GetDeviceInfo(index)) {
        out.push_back(describe(*info));
      }
    }
    return out;
  });
}

std::optional<AudioDevice> PortAudioHost::default_input_device_impl() {
  auto found =
      call_portaudio<std::optional<AudioDevice>>([]() -> Result<std::optional<AudioDevice>> {
        PaHostApiIndex api = Pa_GetDefaultHostApi();
        const PaHostApiInfo* host = api < 0 ? nullptr : Pa_GetHostApiInfo(api);
        if (!host || host->defaultInputDevice == paNoDevice) return std::nullopt;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(host->defaultInputDevice);
        if (info && info->maxInputChannels > 0) return describe(*info);
        return std::nullopt;
      });
  return found ? *found : std::nullopt;
}

std::optional<std::string> PortAudioHost::default_input_target_impl() {
  static constexpr std::string_view kRouting[] = {"default", "sysdefault", "pulse", "pipewire",
                                                  "jack"};
  auto d = default_input_device();
  if (!d || !d->name || std::ranges::find(kRouting, *d->name) != std::end(kRouting)) {
    return std::nullopt;
  }
  return d->name;
}

// The device's own rate; mono when the device can deliver it (else at most two channels, which
// the recorder mixes down); 16-bit samples where supported, else float. ALSA opens the device to
// answer whether a format is supported.
Result<StreamConfig> PortAudioHost::default_input_config_impl(const AudioDevice& device) {
  return call_portaudio<StreamConfig>([key = device.key]() -> Result<StreamConfig> {
    PaDeviceIndex index = find_input_locked(key);
    const PaDeviceInfo* info = index == paNoDevice ? nullptr : Pa_GetDeviceInfo(index);
    if (!info) return fail(kNoDevice);
    double rate = info->defaultSampleRate;
    if (!(rate >= 1 && rate <= 1e6)) return fail("the device reports no sample rate");
    StreamConfig config;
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
    return config;
  });
}

Result<std::unique_ptr<InputStream>> PortAudioHost::build_input_stream_impl(
    const AudioDevice& device, const StreamConfig& config, InputCallbacks callbacks) {
  auto core = std::make_shared<StreamCore>();
  core->callbacks = std::move(callbacks);
  core->channels = config.channels;
  core->format = config.format;
  TRY(call_portaudio<void>(
      [core, key = device.key, config]() -> Status {
        PaDeviceIndex index = find_input_locked(key);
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
      },
      // An open that returns after its caller gave up is closed again at once.
      [core](Status& opened) {
        if (opened) Pa_CloseStream(core->stream);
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
  (void)with_portaudio([cores]() -> Status {
    for (auto& core : cores) {
      if (!core->stopping.load()) Pa_StopStream(core->stream);
    }
    return {};
  });
}

}  // namespace quelvo::platform
