// The microphone on Linux: PortAudio over ALSA configurations of the test's own. Each device is
// ALSA's file plugin reading a raw file over the null device, which has no clock: a capture
// delivers the file as fast as it is read, and then repeats stale data past its end. Every test
// is a process of its own, and PortAudio reads the configuration once per process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <portaudio.h>

#include "audio/recorder.h"
#include "platform/linux/portaudio_host.h"
#include "platform/platform.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quelvo::platform {
namespace {

using namespace std::chrono_literals;

// Waits for a condition that the audio thread brings about: up to 10 s, and twice the bound of a
// device call more, since bringing it about may take device calls, which the sanitizer runs and a
// loaded machine stretch.
template <typename F>
bool eventually(F&& condition) {
  for (auto until = std::chrono::steady_clock::now() + 10s + 2 * device_call_limit();
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
    if (condition()) return true;
  }
  return condition();
}

class PortAudioMicrophone : public ::testing::Test {
 protected:
  // Devices "mic_a" (the ramp below), "mic_b", and "gone", whose file disappears before it is
  // opened; the default device is "mic_b".
  void SetUp() override {
    for (std::size_t i = 0; i < kSamples; ++i) ramp_.push_back(ramp_value(i));
    write_raw(dir_ / "a.raw", ramp_);
    write_raw(dir_ / "b.raw", std::vector<std::int16_t>(kSamples, 1000));
    write_raw(dir_ / "gone.raw", std::vector<std::int16_t>(kSamples, 0));
    std::string conf;
    for (const char* name : {"mic_a", "mic_b", "gone"}) {
      conf += fmt::format(
          "pcm.{0} {{ type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"{1}/{2}.raw\"; "
          "format \"raw\" }}\n",
          name, dir_.path().string(),
          name == std::string("mic_a")   ? "a"
          : name == std::string("mic_b") ? "b"
                                         : "gone");
    }
    conf += "pcm.!default mic_b\n";
    std::ofstream(dir_ / "asound.conf") << conf;
    setenv("ALSA_CONFIG_PATH",
           ("/usr/share/alsa/alsa.conf:" + (dir_ / "asound.conf").string()).c_str(), 1);
  }

  static std::int16_t ramp_value(std::size_t i) {
    return static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
  }
  static void write_raw(const std::filesystem::path& path, const std::vector<std::int16_t>& v) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()),
               static_cast<std::streamsize>(v.size() * sizeof(std::int16_t)));
  }

  // The host as the program's platform, for the recorder.
  std::shared_ptr<PortAudioHost> install_host() {
    auto p = create("virtual");
    EXPECT_TRUE(p);
    auto host = std::make_shared<PortAudioHost>();
    (*p)->audio_host = host;
    install(*p);
    return host;
  }

  static constexpr std::size_t kSamples = 8000;
  testing::TempDir dir_;
  std::vector<std::int16_t> ramp_;
  testing::LogCapture log_;
};

TEST_F(PortAudioMicrophone, ListsTheInputDevicesAndTheDefaultWithoutNoiseOnStandardError) {
  // PortAudio's device probe complains about every absent card and JACK server; none of it may
  // reach standard error.
  auto err = dir_ / "stderr.txt";
  int saved = dup(2);
  int file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  close(file);
  PortAudioHost host;
  auto devices = host.devices();
  auto chosen = host.default_input_device();
  dup2(saved, 2);
  close(saved);
  std::ifstream in(err);
  std::string noise((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(noise, "");

  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> inputs;
  for (const auto& d : *devices) {
    if (d.supports_input && d.name) inputs.push_back(*d.name);
  }
  for (const char* name : {"mic_a", "mic_b", "gone", "default"}) {
    EXPECT_NE(std::ranges::find(inputs, name), inputs.end()) << name;
  }
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "default");

  auto config = host.default_input_config(AudioDevice{"mic_a", "mic_a", true});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->format, SampleFormat::I16);
  EXPECT_GT(config->sample_rate, 0u);
  EXPECT_FALSE(host.default_input_config(AudioDevice{"no_such", "no_such", true}));
}

// JACK's client library can hang inside PortAudio's start for good (a lock left by a process that
// ended inside it). Here the start is held until the test lets it go.
TEST_F(PortAudioMicrophone, AStartThatHangsHoldsNoCallerBeyondItsLimitAndItsLateEndIsAnnounced) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  const auto main_thread = std::this_thread::get_id();
  PortAudioStart start;
  start.start = [&] {
    {
      std::unique_lock lock(mutex);
      released.wait_for(lock, 30s, [&] { return release; });
    }
    return static_cast<int>(Pa_Initialize());
  };
  start.must_not_wait = [main_thread] { return std::this_thread::get_id() == main_thread; };
  start.wait_limit = 200ms;
  PortAudioHost host(start);
  std::atomic<int> announced{0};
  host.on_devices_changed([&] { ++announced; });

  // The main thread is answered at once, while the start still hangs.
  auto on_main = host.devices();
  ASSERT_FALSE(on_main);
  EXPECT_EQ(on_main.error(), "The audio system is still starting");
  EXPECT_FALSE(host.default_input_device());

  // Another thread waits out the limit once, and later calls are answered without waiting.
  std::optional<Result<std::vector<AudioDevice>>> first;
  std::optional<Result<StreamConfig>> second;
  std::thread([&] {
    first = host.devices();
    second = host.default_input_config(AudioDevice{"mic_a", "mic_a", true});
  }).join();
  const std::string stuck =
      "The audio system did not start within 0.2 s: PortAudio's start has not returned";
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error(), stuck);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), stuck);
  EXPECT_EQ(log_.starting_with("PortAudio's start has not returned after 0.2 s").size(), 1u);
  EXPECT_TRUE(log_.logged(log::Level::Error, "/dev/shm/jack_db-"));
  EXPECT_EQ(announced.load(), 0);

  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(eventually([&] { return announced.load() == 1; }))
      << "the end of the start was not announced within 10 s";
  auto devices = host.devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_TRUE(std::ranges::any_of(*devices, [](const auto& d) { return d.name == "mic_a"; }));
  EXPECT_TRUE(log_.logged(log::Level::Info, "PortAudio has started after all"));
}

// A process that ends inside JACK's open leaves its shared lock held for every later program, so
// the end of the process waits for a start in progress.
TEST_F(PortAudioMicrophone, TheProcessEndsOnlyOnceAStartInProgressHasEnded) {
  const auto marker = dir_ / "start ended";
  EXPECT_EXIT(
      {
        PortAudioStart start;
        start.start = [marker] {
          std::this_thread::sleep_for(300ms);
          int error = Pa_Initialize();
          std::ofstream(marker) << error;
          return error;
        };
        PortAudioHost host(start);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the process ended inside PortAudio's start";
}

TEST_F(PortAudioMicrophone, AStreamDeliversTheDeviceSamplesExactlyAndEndsQuietly) {
  PortAudioHost host;
  AudioDevice mic{"mic_a", "mic_a", true};
  auto config = host.default_input_config(mic);
  ASSERT_TRUE(config) << config.error();
  std::mutex mutex;
  std::vector<std::int16_t> got;
  int errors = 0;
  InputCallbacks callbacks;
  callbacks.on_error = [&](const StreamError&) { ++errors; };
  callbacks.on_i16 = [&](std::span<const std::int16_t> block) {
    std::lock_guard lock(mutex);
    got.insert(got.end(), block.begin(), block.end());
  };
  auto stream = host.build_input_stream(mic, *config, callbacks);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got.size() >= kSamples;
  })) << "fewer than "
      << kSamples << " samples arrived within 10 s";
  stream->reset();
  std::lock_guard lock(mutex);
  got.resize(kSamples);
  EXPECT_EQ(got, ramp_);
  EXPECT_EQ(errors, 0) << "a stream the program ends reported an error";
  // The unpaced file device makes ALSA complain on every read; each complaint is logged once,
  // with its count only now and then.
  std::map<std::string, int> alsa;
  for (const auto& line : log_.starting_with("ALSA: ")) {
    if (line.level == log::Level::Warn) ++alsa[line.message];
  }
  for (const auto& [message, count] : alsa) EXPECT_EQ(count, 1) << message;
}

TEST_F(PortAudioMicrophone, ADeviceThatCannotOpenFailsTheStartWithPortAudiosReason) {
  auto host = install_host();
  ASSERT_TRUE(host->devices());  // the device probe has seen "gone" while its file existed
  std::filesystem::remove(dir_ / "gone.raw");
  audio::AudioRecorder recorder;
  auto started = recorder.start("gone");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to build stream: ")) << started.error();
  // ALSA's own reason reaches the log after the probe.
  EXPECT_TRUE(log_.logged(log::Level::Warn, "ALSA: open")) << "no ALSA warning was logged";
  EXPECT_TRUE(log_.logged(log::Level::Warn, "gone.raw"));
}

TEST_F(PortAudioMicrophone, AStreamThatEndsWithoutAStopReportsTheLostCaptureOnce) {
  auto host = install_host();
  audio::AudioRecorder recorder;
  std::atomic<int> lost{0};
  recorder.set_capture_lost_handler([&] { ++lost; });
  ASSERT_TRUE(recorder.start("mic_a"));
  ASSERT_TRUE(eventually([&] { return recorder.level() > 0; }));
  // PortAudio stops the stream on its own, as when the device is unplugged.
  host->end_streams_for_testing();
  ASSERT_TRUE(eventually([&] { return lost.load() == 1; })) << "the lost capture was not reported";
  EXPECT_TRUE(recorder.capture_lost());
  EXPECT_TRUE(log_.logged(log::Level::Error,
                          "Audio stream error: The input device stopped delivering audio"));
  auto captured = recorder.stop();
  ASSERT_TRUE(captured);
  EXPECT_FALSE(captured->empty());

  // A recording that the program stops itself reports nothing.
  ASSERT_TRUE(recorder.start("mic_a"));
  EXPECT_FALSE(recorder.capture_lost());
  ASSERT_TRUE(eventually([&] { return recorder.level() > 0; }));
  (void)recorder.stop();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lost.load(), 1);
}

// A device whose feeder stops, as when the sound server that fed it has died: ALSA's file plugin
// reading a pipe that nobody writes any more. The capture then hangs without PortAudio saying
// anything, so the stall itself is reported as the lost capture, once.
TEST_F(PortAudioMicrophone, ACaptureThatDeliversNothingForASecondIsReportedLost) {
  const auto pipe = dir_ / "feed.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The recorder outlives the feeder: the feeder's end, as a dead process's end of the pipe
  // closes, lets a read blocked on it return, so the stream's end can stop its thread.
  audio::AudioRecorder recorder;
  struct Feeder {
    int fd;
    ~Feeder() {
      if (fd >= 0) ::close(fd);
    }
  } feeder{::open(pipe.c_str(), O_RDWR)};  // neither the probe's open nor the stream's waits
  ASSERT_GE(feeder.fd, 0);
  const std::vector<std::int16_t> some(320, 500);
  ASSERT_EQ(::write(feeder.fd, some.data(), some.size() * sizeof(std::int16_t)),
            static_cast<ssize_t>(some.size() * sizeof(std::int16_t)));
  std::ofstream(dir_ / "asound.conf", std::ios::app) << fmt::format(
      "pcm.fed {{ type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"{}\"; "
      "format \"raw\" }}\n",
      pipe.string());
  auto host = install_host();
  std::atomic<int> lost{0};
  recorder.set_capture_lost_handler([&] { ++lost; });
  ASSERT_TRUE(recorder.start("fed"));
  ASSERT_TRUE(eventually([&] { return lost.load() >= 1; }))
      << "a capture that delivered nothing was not reported lost";
  EXPECT_TRUE(recorder.capture_lost());
  EXPECT_TRUE(log_.logged(log::Level::Error,
                          "Audio stream error: The input device delivered no audio for "));
  ::close(std::exchange(feeder.fd, -1));
  EXPECT_TRUE(recorder.stop());
  EXPECT_EQ(lost.load(), 1);
}

// A device whose open does not return: ALSA's file plugin opening a FIFO that nobody writes
// waits for a writer. The probe at PortAudio's start saw a plain file there.
TEST_F(PortAudioMicrophone, ADeviceWhoseOpenHangsHoldsNoCallerBeyondTheLimit) {
  std::ofstream(dir_ / "asound.conf", std::ios::app) << fmt::format(
      "pcm.stuck {{ type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"{}\"; "
      "format \"raw\" }}\n",
      (dir_ / "stuck.raw").string());
  write_raw(dir_ / "stuck.raw", std::vector<std::int16_t>(kSamples, 0));
  auto host = install_host();
  ASSERT_TRUE(host->devices());  // the probe has run
  std::filesystem::remove(dir_ / "stuck.raw");
  ASSERT_EQ(::mkfifo((dir_ / "stuck.raw").c_str(), 0600), 0);
  // The FIFO's writer: opened, it lets the hung open and every later one return. It is opened at
  // the end too, whatever the test's outcome, so no open of the device waits past the test.
  struct Writer {
    std::filesystem::path fifo;
    int fd = -1;
    bool open() {
      fd = ::open(fifo.c_str(), O_RDWR);  // both ends: this open never waits
      return fd >= 0;
    }
    ~Writer() {
      if (fd < 0) open();
      if (fd >= 0) ::close(fd);
    }
  } writer{dir_ / "stuck.raw"};

  // The start gives up after the host's limit instead of waiting for the device.
  auto started = std::make_shared<std::promise<Status>>();
  auto answer = started->get_future();
  std::thread([started] {
    audio::AudioRecorder recorder;
    started->set_value(recorder.start("stuck"));
  }).detach();
  ASSERT_EQ(answer.wait_for(device_call_limit() + 30s), std::future_status::ready)
      << "the start waited on the device";
  auto st = answer.get();
  ASSERT_FALSE(st);
  // The bound in test builds follows the time scale and the load: its number is not checked.
  EXPECT_TRUE(st.error().find("The audio system is not answering: a call to the audio device "
                              "has not returned within ") != std::string::npos)
      << st.error();
  EXPECT_TRUE(log_.logged(log::Level::Error, "The audio device has not answered PortAudio"));

  // While the open hangs every call is answered at once, and the user is told what to do.
  auto devices = host->devices();
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error().starts_with("The audio system is not answering")) << devices.error();
  auto guidance = audio_system_not_answering();
  ASSERT_TRUE(guidance);
  EXPECT_TRUE(guidance->find("opening the microphone has not returned") != std::string::npos)
      << *guidance;

  // Once the device answers, the host does again.
  ASSERT_TRUE(writer.open());
  ASSERT_TRUE(eventually([&] { return host->devices().has_value(); }))
      << "the host did not answer again";
  EXPECT_FALSE(audio_system_not_answering());
  EXPECT_TRUE(log_.logged(log::Level::Info, "The audio device answered again after "));
  audio::AudioRecorder recorder;
  ASSERT_TRUE(recorder.start("mic_a"));
  ASSERT_TRUE(eventually([&] { return recorder.level() > 0; }));
  EXPECT_TRUE(recorder.stop());
}

}  // namespace
}  // namespace quelvo::platform
