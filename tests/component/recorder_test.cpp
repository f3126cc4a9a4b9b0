// The recorder and the microphone list against the virtual microphones.
#include <gtest/gtest.h>

#include "audio/devices.h"
#include "audio/recorder.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio.h"
#include "testing/audio_fixtures.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quelvo::audio {
namespace {

using platform::SampleFormat;

// SetUp installs the virtual platform before each test body, so a recorder started in a test finds
// the microphones held by host_ and no real hardware. Tests add devices through host_, push their
// audio with pump, and read what was logged through log_.
class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = platform::create("virtual");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a null
    // host_.
    ASSERT_TRUE(p);
    platform::install(*p);
    // The static cast does no check at run time. It holds because the platform was created as
    // "virtual"; another name above would need another host type here.
    host_ = std::static_pointer_cast<platform::VirtualAudioHost>((*p)->audio_host);
  }

  // A device playing a WAV file written to disk, as the virtual microphone reads it.
  void add(const std::string& name, const platform::WavData& wav) {
    // The device name becomes the file name, so it must be usable as one. Two devices of the same
    // name share one path.
    auto path = dir_ / (name + ".wav");
    // A failed assertion here returns from add only. The test is marked as failed but its body
    // carries on.
    ASSERT_TRUE(platform::write_wav(path, wav));
    ASSERT_TRUE(host_->add_wav_device(name, path));
  }

  testing::TempDir dir_;
  std::shared_ptr<platform::VirtualAudioHost> host_;
  testing::LogCapture log_;
};

// Each case plays half a second, so whatever the device rate, 8000 samples must come out: 48000 Hz
// gives 24000 frames that shrink to 8000, and 8000 Hz gives 4000 frames that grow to 8000.
TEST_F(Recorder, EveryDeviceFormatArrivesAsSixteenKilohertzMono) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    SampleFormat format;
  };
  const Case cases[] = {{48000, 2, SampleFormat::F32}, {48000, 1, SampleFormat::I16},
                        {44100, 2, SampleFormat::I16}, {44100, 1, SampleFormat::F32},
                        {16000, 2, SampleFormat::I16}, {8000, 1, SampleFormat::F32}};
  for (const auto& c : cases) {
    // The host lives through the whole loop, so the name carries rate, channels and format to give
    // every case a device and a file of its own.
    std::string name =
        fmt::format("mic-{}-{}-{}", c.rate, c.channels, platform::sample_format_name(c.format));
    SCOPED_TRACE(name);
    add(name, testing::tone(c.rate, c.channels, c.format, 0.5));
    AudioRecorder r;
    ASSERT_TRUE(r.start(name));
    // The count is in frames and not in single samples: half a second of 48000 Hz stereo is 24000,
    // not 48000.
    EXPECT_EQ(host_->pump(name), c.rate / 2);
    // The level has to be read before stop, which sets it back to zero. The tone's plain root mean
    // square is only about 0.354, so this bound needs a meter that reads higher than that.
    EXPECT_GT(r.level(), 0.5f);
    auto out = r.stop();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 8000u);
    // The tone survives: amplitude 0.5, root mean square 0.5 / sqrt(2).
    auto s = level_stats(*out);
    EXPECT_NEAR(s.peak, 0.5f, 0.01f);
    EXPECT_NEAR(s.rms, 0.3536f, 0.01f);
    EXPECT_EQ(r.level(), 0.0f);
    // Stop must also close the device stream, not just collect the samples.
    EXPECT_EQ(host_->open_streams(name), 0);
  }
  EXPECT_TRUE(log_.logged("Resampled to 8000 samples at 16000Hz"));
}

// A long recording arrives in blocks that do not line up with the recorder's chunks: every
// sample is kept, in order, and stop hands over the whole recording.
TEST_F(Recorder, ALongRecordingKeepsEverySampleInOrder) {
  constexpr std::size_t kChunk = SampleChunks::kChunkSamples;
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    SampleFormat format;
    std::size_t block_frames;
  };
  const Case cases[] = {{16000, 1, SampleFormat::F32, 1000},
                        {48000, 2, SampleFormat::I16, 441},
                        {44100, 1, SampleFormat::F32, 100000}};
  for (const auto& c : cases) {
    std::string name = fmt::format("mic-{}-{}", c.rate, c.block_frames);
    SCOPED_TRACE(name);
    // Three full chunks and 777 samples more, so the recording crosses chunk borders and ends
    // inside a partly filled chunk.
    const std::size_t frames = 3 * kChunk + 777;
    platform::VirtualAudioDevice d;
    d.name = name;
    d.block_frames = c.block_frames;
    d.audio.config = {c.channels, c.rate, c.format};
    // The index runs over interleaved samples, so the two channels of a stereo frame differ.
    // Values stay between -0.5 and 0.5, and scaled by 32000 they lie within 16000 either way,
    // inside the 16-bit range.
    for (std::size_t i = 0; i < frames * c.channels; ++i) {
      // Distinct values, so a sample out of place or lost shows.
      double v = static_cast<double>(i % 30011) / 30011.0 - 0.5;
      if (c.format == SampleFormat::I16) {
        d.audio.i16.push_back(static_cast<std::int16_t>(v * 32000));
      } else {
        d.audio.f32.push_back(static_cast<float>(v));
      }
    }
    // The expected result mixes the whole buffer down in a single call, so a difference can only
    // come from how the recorder takes in blocks and joins chunks.
    std::vector<float> mono;
    if (c.format == SampleFormat::I16) {
      append_mono(std::span<const std::int16_t>(d.audio.i16), c.channels, mono);
    } else {
      append_mono(std::span<const float>(d.audio.f32), c.channels, mono);
    }
    host_->add_device(d);
    AudioRecorder r;
    ASSERT_TRUE(r.start(name));
    EXPECT_EQ(host_->pump(name), frames);
    auto out = r.stop();
    ASSERT_TRUE(out);
    if (c.rate == 16000) {
      // At 16000 Hz the samples must come back bit for bit, which rules out any rounding by a
      // needless resampling step.
      EXPECT_EQ(*out, mono);
    } else {
      // Exact equality needs the interpolation to run as if over the joined recording. Restarting
      // it at block edges would shift samples: 44100 / 16000 is 2.75625, so block borders rarely
      // fall on an output sample.
      EXPECT_EQ(*out, resample_linear_to_16k(mono, c.rate));
    }
  }
}

// The steps build on each other: devices, the default and open streams carry over from one check
// to the next, so their order matters.
TEST_F(Recorder, DeviceChoiceAndStartErrors) {
  // No default device and no match.
  add("USB Mic", testing::tone(48000, 1, SampleFormat::F32, 0.1));
  AudioRecorder r;
  // Names are matched with case, so "usb mic" does not find "USB Mic". Adding a device does not
  // make it the default either, which leaves nothing to fall back to.
  auto st = r.start("usb mic");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No input device found");
  EXPECT_TRUE(log_.logged(log::Level::Warn,
                          "Selected input device 'usb mic' is unavailable, falling back to system "
                          "default"));

  add("Built-in", testing::tone(16000, 1, SampleFormat::I16, 0.1));
  host_->set_default("Built-in");
  ASSERT_TRUE(r.start("usb mic"));  // falls back to the default
  EXPECT_TRUE(log_.logged("Resolved input device: Built-in"));
  EXPECT_EQ(host_->open_streams("Built-in"), 1);
  // There is no stop before this start: the recorder itself has to close the running stream, as
  // the count of zero below shows.
  ASSERT_TRUE(r.start("USB Mic"));  // the exact name wins; the old stream is replaced
  EXPECT_TRUE(log_.logged("Using selected input device: USB Mic"));
  EXPECT_EQ(host_->open_streams("Built-in"), 0);
  (void)r.stop();

  // The device needs no samples, since start refuses the format before any audio is pumped.
  platform::VirtualAudioDevice u8;
  u8.name = "Old";
  u8.audio.config = {1, 8000, SampleFormat::U8};
  host_->add_device(u8);
  st = r.start("Old");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Unsupported sample format: U8");

  platform::VirtualAudioDevice broken;
  broken.name = "Broken";
  broken.audio = testing::tone(16000, 1, SampleFormat::F32, 0.1);
  // The device is listed and its audio is valid, but asking for its configuration fails, so the
  // error comes from that step and not from the choice of device.
  broken.config_error = "device busy";
  host_->add_device(broken);
  EXPECT_EQ(r.start("Broken").error(), "Failed to get input config: device busy");

  // This comes last because the error stays set on the host and every later listing would fail,
  // even for a device that opened before.
  host_->set_listing_error("host gone");
  EXPECT_EQ(r.start("Built-in").error(), "Failed to enumerate input devices: host gone");
}

TEST_F(Recorder, RemovedDeviceKeepsWhatWasCapturedAndTheStopHandsItOver) {
  add("Headset", testing::tone(48000, 1, SampleFormat::F32, 1.0));
  AudioRecorder r;
  ASSERT_TRUE(r.start("Headset"));
  // Only 4800 of the 48000 frames arrive before the removal. At a ratio of 3 to 1 they become the
  // 1600 samples expected from stop.
  EXPECT_EQ(host_->pump("Headset", 4800), 4800u);
  host_->remove_device("Headset");
  EXPECT_TRUE(log_.logged(log::Level::Error,
                          "Audio stream error: The requested device is no longer available"));
  EXPECT_EQ(host_->pump("Headset"), 0u);  // paused: nothing more arrives
  auto first = r.stop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1600u);
  // The recording went with the first stop: the recorder keeps no copy of it.
  auto second = r.stop();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  // The count is that of the first stop, taken before resampling; the second stop had nothing
  // left.
  EXPECT_TRUE(log_.logged("Recording stopped, 4800 raw samples at 48000Hz"));

  // Stopping a recorder that was never started is a success with an empty recording, not an error.
  AudioRecorder idle;
  auto none = idle.stop();
  EXPECT_TRUE(none && none->empty());
}

TEST_F(Recorder, EmptyRecordingOnAFortyEightKilohertzDevice) {
  add("Mic", testing::tone(48000, 1, SampleFormat::F32, 0.1));
  AudioRecorder r;
  ASSERT_TRUE(r.start("Mic"));
  auto out = r.stop();
  EXPECT_TRUE(out && out->empty());
  EXPECT_TRUE(log_.logged("Resampled to 0 samples at 16000Hz"));
  // With no samples the averages and the percentage must still print as zero, where dividing by
  // the sample count would give nan.
  EXPECT_TRUE(
      log_.logged("Recording level stats (16kHz): peak=0.000000, rms=0.000000, "
                  "mean_abs=0.000000, active_above_0.003=0.0%, clipped_samples=0"));
}

// --- the microphone list ---

std::vector<std::string> ids(const AudioInputSelectionState& s) {
  std::vector<std::string> out;
  for (const auto& d : s.devices) out.push_back(d.id);
  return out;
}

TEST_F(Recorder, MicrophoneListEntries) {
  add("A", testing::tone(16000, 1, SampleFormat::F32, 0.01));
  add("B", testing::tone(16000, 1, SampleFormat::F32, 0.01));
  host_->set_default("A");
  auto s = list_input_devices(std::nullopt);
  ASSERT_TRUE(s);
  // Comparing the text pins the order of the keys and also that absent values are written as null
  // instead of being left out.
  EXPECT_EQ(
      util::dump_compact(to_json(*s)),
      R"({"devices":[{"id":"microphone::default","name":"System default","detail":"A",)"
      R"("is_selected":true,"is_available":true},{"id":"microphone::device::A","name":"A",)"
      R"("detail":"Current system default","is_selected":false,"is_available":true},)"
      R"({"id":"microphone::device::B","name":"B","detail":null,"is_selected":false,)"
      R"("is_available":true}],"selected_device_id":"microphone::default",)"
      R"("selected_device_label":"A","selected_device_name":null,"default_device_name":"A"})");

  // A chosen device that is not there is placed right after the system default, ahead of the real
  // devices.
  s = list_input_devices("a");  // differs only in case: listed as missing
  ASSERT_TRUE(s);
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"microphone::default", "microphone::device::a",
                                               "microphone::device::A", "microphone::device::B"}));
  EXPECT_EQ(s->devices[1].detail, "Unavailable");
  EXPECT_TRUE(s->devices[1].is_selected);
  EXPECT_FALSE(s->devices[1].is_available);
  EXPECT_FALSE(s->devices[0].is_selected || s->devices[2].is_selected);
  EXPECT_EQ(s->selected_device_id, "microphone::device::a");
  EXPECT_EQ(s->selected_device_label, "a");
}

TEST_F(Recorder, ADefaultThatOnlyRoutesIsNeverShownAsADeviceOrADetail) {
  // ALSA's "default": a name for wherever the sound system routes, not a device of its own.
  add("default", testing::tone(16000, 1, SampleFormat::F32, 0.01));
  add("USB Mic", testing::tone(16000, 1, SampleFormat::F32, 0.01));
  host_->set_default("default");
  host_->set_default_routes_unknown(true);
  auto s = list_input_devices(std::nullopt);
  ASSERT_TRUE(s);
  // The routing name is dropped from the list although it is the host's default.
  EXPECT_EQ(ids(*s),
            (std::vector<std::string>{"microphone::default", "microphone::device::USB Mic"}));
  EXPECT_EQ(s->devices[0].detail, std::nullopt);
  EXPECT_EQ(s->devices[1].detail, std::nullopt);
  EXPECT_EQ(s->selected_device_label, "System default");
  // Chosen before, it stays the choice and stays listed.
  s = list_input_devices("default");
  ASSERT_TRUE(s);
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"microphone::default", "microphone::device::default",
                                               "microphone::device::USB Mic"}));
  EXPECT_TRUE(s->devices[1].is_selected && s->devices[1].is_available);
}

TEST_F(Recorder, MicrophoneListSortsDeduplicatesAndSkips) {
  for (const char* n : {"beta", "Alpha", "alpha", "beta", "\u00c9cho", "zulu"}) {
    add(n, testing::tone(16000, 1, SampleFormat::F32, 0.01));
  }
  // Neither an output-only device nor one with an unreadable name may appear, and neither may make
  // the whole listing fail.
  platform::VirtualAudioDevice speaker;
  speaker.name = "Speaker";
  speaker.supports_input = false;
  host_->add_device(speaker);
  platform::VirtualAudioDevice nameless;
  nameless.name = "Nameless";
  nameless.name_readable = false;
  host_->add_device(nameless);
  auto s = list_input_devices(std::nullopt);
  ASSERT_TRUE(s);
  // The accented name comes after "zulu" because its first UTF-8 byte, 0xC3, is above that of "z",
  // 0x7A. The order does not follow the rules of a language.
  EXPECT_EQ(ids(*s), (std::vector<std::string>{
                         "microphone::default", "microphone::device::Alpha",
                         "microphone::device::alpha", "microphone::device::beta",
                         "microphone::device::zulu", "microphone::device::\u00c9cho"}));
  EXPECT_EQ(s->devices[0].detail, std::nullopt);
  EXPECT_EQ(s->selected_device_label, "System default");
  EXPECT_EQ(s->default_device_name, std::nullopt);

  host_->set_listing_error("no host");
  EXPECT_EQ(list_input_devices(std::nullopt).error(), "Failed to enumerate input devices: no host");
}

}  // namespace
}  // namespace quelvo::audio
