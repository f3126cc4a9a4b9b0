/*
 * Plays the samples of named devices into input callbacks, block by block. Building a stream makes
 * a core that the stream owns and the host only watches through a weak pointer; playing marks it
 * as running, and pump or a detached thread then moves its position forward. The host's mutex
 * guards the lists and switches, the core's mutex guards one stream. Callbacks for errors and
 * opening run with neither held, while sample callbacks run under the core's mutex.
 */
#include "platform/virtual/virtual_audio.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/thread.h"

namespace quelvo::platform {

// What a stream and the host share: the callbacks, the source and the play position. The mutex
// is held for the delivery of one block, so dropping the stream waits for a running block and no
// callback runs afterwards.
struct VirtualAudioHost::StreamCore {
  std::mutex mutex;
  std::shared_ptr<const VirtualAudioDevice> device;
  StreamConfig config;
  InputCallbacks callbacks;
  std::size_t position = 0;  // frames delivered
  bool playing = false;
  // Cleared when the stream is destroyed; the core itself can live longer, held by a playing
  // thread or a pump.
  bool alive = true;

  // Delivers up to `max_frames` frames in blocks; the caller holds no lock.
  std::size_t deliver(std::size_t max_frames) {
    std::size_t total = 0;
    for (;;) {
      // Taken anew for each block, so a removal or a destructor can get in between two blocks. A
      // sample callback must not destroy its own stream, as the destructor takes this same mutex.
      std::lock_guard lock(mutex);
      if (!alive || !playing || total >= max_frames) break;
      const WavData& a = device->audio;
      std::size_t left = a.frames() - std::min(position, a.frames());
      // The smallest of the three limits wins: 1200 frames with blocks of 512 and a maximum of
      // 1000 go out as 512 and 488; without a maximum as 512, 512 and 176. Zero means the audio is
      // used up.
      std::size_t n = std::min({left, device->block_frames, max_frames - total});
      if (n == 0) break;
      // Positions count frames while the data holds interleaved samples: frame 512 of a stereo
      // source starts at sample 1024.
      std::size_t from = position * config.channels, count = n * config.channels;
      if (config.format == SampleFormat::I16) {
        callbacks.on_i16(std::span<const std::int16_t>(a.i16.data() + from, count));
      } else {
        callbacks.on_f32(std::span<const float>(a.f32.data() + from, count));
      }
      position += n;
      total += n;
    }
    return total;
  }
};

namespace {

class VirtualInputStream final : public InputStream {
 public:
  explicit VirtualInputStream(std::shared_ptr<VirtualAudioHost::StreamCore> core)
      : core_(std::move(core)) {}
  ~VirtualInputStream() override {
    // Waits for a block in progress; after that deliver sees the cleared flag and stops.
    std::lock_guard lock(core_->mutex);
    core_->alive = false;
  }

 protected:
  Status play_impl() override {
    bool by_itself;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->device->play_error) return fail(*core_->device->play_error);
      core_->playing = true;
      by_itself = core_->device->plays_by_itself;
    }
    if (by_itself) {
      // The thread gets its own reference to the core, because the stream may be destroyed while
      // it still delivers. It starts after the lock is released, and the first deliver call takes
      // that lock itself.
      auto core = core_;
      TRY(util::spawn_detached("virtual-audio", [core] { core->deliver(SIZE_MAX); }));
    }
    return {};
  }

 private:
  std::shared_ptr<VirtualAudioHost::StreamCore> core_;
};

}  // namespace

void VirtualAudioHost::add_device(VirtualAudioDevice device) {
  std::lock_guard lock(mutex_);
  // Shared and const, so a stream keeps its source after the device has left the list, and no one
  // can change it during playback.
  devices_.push_back(std::make_shared<const VirtualAudioDevice>(std::move(device)));
}

Status VirtualAudioHost::add_wav_device(std::string name, const std::filesystem::path& wav,
                                        bool plays_by_itself) {
  // An unreadable file returns here, before any device is added.
  TRY_ASSIGN(auto audio, read_wav(wav));
  VirtualAudioDevice d;
  d.name = std::move(name);
  d.audio = std::move(audio);
  d.plays_by_itself = plays_by_itself;
  add_device(std::move(d));
  return {};
}

void VirtualAudioHost::set_default(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_ = std::move(name);
}

void VirtualAudioHost::set_default_routes_unknown(bool unknown) {
  std::lock_guard lock(mutex_);
  default_routes_unknown_ = unknown;
}

std::optional<std::string> VirtualAudioHost::default_input_target_impl() {
  {
    std::lock_guard lock(mutex_);
    // The block ends the lock before the base class runs, since the mutex is not recursive and the
    // other hooks of this host take it themselves.
    if (default_routes_unknown_) return std::nullopt;
  }
  return AudioHost::default_input_target_impl();
}

void VirtualAudioHost::set_listing_error(std::optional<std::string> error, int listings_first) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(error);
  listings_before_error_ = listings_first;
}

void VirtualAudioHost::remove_device(std::string_view name) {
  // Works in two steps: the streams are collected under the host's mutex, then told one by one
  // without it, so an error callback may call the host or drop its stream.
  std::vector<std::shared_ptr<StreamCore>> affected;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const auto& d) { return d->name == name; });
    for (auto& w : streams_) {
      if (auto core = w.lock(); core && core->device->name == name) affected.push_back(core);
    }
  }
  for (auto& core : affected) {
    std::function<void(const StreamError&)> on_error;
    {
      std::lock_guard lock(core->mutex);
      // The stream was destroyed after it was collected, so it gets no error.
      if (!core->alive) continue;
      core->playing = false;  // paused first, as the audio system does
      on_error = core->callbacks.on_error;
    }
    on_error(StreamError{
        "The requested device is no longer available. For example, it has been unplugged.", true});
  }
}

std::size_t VirtualAudioHost::pump(std::string_view name, std::size_t max_frames) {
  std::vector<std::shared_ptr<StreamCore>> cores;
  {
    std::lock_guard lock(mutex_);
    // Streams that are gone leave only expired entries, which are swept out here.
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    for (auto& w : streams_) {
      if (auto core = w.lock(); core && core->device->name == name) cores.push_back(core);
    }
  }
  std::size_t delivered = 0;
  // The maximum holds for each stream, not for the sum: two playing streams and a maximum of 100
  // can answer 200.
  for (auto& core : cores) delivered += core->deliver(max_frames);
  return delivered;
}

int VirtualAudioHost::open_streams(std::string_view name) {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& w : streams_) {
    if (auto core = w.lock(); core && core->device->name == name) {
      // Takes the stream's mutex while holding the host's; keep this order. The flag is needed
      // because a playing thread can keep a core whose stream is gone.
      std::lock_guard core_lock(core->mutex);
      n += core->alive ? 1 : 0;
    }
  }
  return n;
}

// The caller holds mutex_, and the pointer is good only as long as it does. Of equal names the
// first is found.
const VirtualAudioDevice* VirtualAudioHost::find_locked(std::string_view key) const {
  for (const auto& d : devices_) {
    if (d->name == key) return d.get();
  }
  return nullptr;
}

Result<std::vector<AudioDevice>> VirtualAudioHost::devices_impl() {
  std::lock_guard lock(mutex_);
  // With listings_first at 2, the calls see 2, 1 and 0, so the third is the first to fail. The
  // count moves only while an error is set.
  if (listing_error_ && listings_before_error_-- <= 0) return fail(*listing_error_);
  std::vector<AudioDevice> out;
  for (const auto& d : devices_) {
    // The name always serves as the key; an unreadable name only leaves the second field empty.
    out.push_back(AudioDevice{d->name, d->name_readable ? std::optional(d->name) : std::nullopt,
                              d->supports_input});
  }
  return out;
}

std::optional<AudioDevice> VirtualAudioHost::default_input_device_impl() {
  std::lock_guard lock(mutex_);
  if (!default_) return std::nullopt;
  const auto* d = find_locked(*default_);
  // A default that was removed or takes no input counts as no default.
  if (!d || !d->supports_input) return std::nullopt;
  return AudioDevice{d->name, d->name_readable ? std::optional(d->name) : std::nullopt, true};
}

Result<StreamConfig> VirtualAudioHost::default_input_config_impl(const AudioDevice& device) {
  std::lock_guard lock(mutex_);
  const auto* d = find_locked(device.key);
  if (!d) return fail("The requested device is no longer available.");
  if (d->config_error) return fail(*d->config_error);
  return d->audio.config;
}

Result<std::unique_ptr<InputStream>> VirtualAudioHost::build_input_stream_impl(
    const AudioDevice& device, const StreamConfig& config, InputCallbacks callbacks) {
  std::function<void()> on_open;
  {
    // The hook is copied out and run unlocked, so while it waits other threads can still use the
    // host, for instance to remove this device.
    std::lock_guard lock(mutex_);
    if (const auto* d = find_locked(device.key)) on_open = d->on_open;
  }
  if (on_open) on_open();
  std::lock_guard lock(mutex_);
  // Looked up afresh, because the device may have gone during the hook.
  std::shared_ptr<const VirtualAudioDevice> source;
  for (const auto& d : devices_) {
    if (d->name == device.key) source = d;
  }
  if (!source) return fail("The requested device is no longer available.");
  if (source->build_error) return fail(*source->build_error);
  // There is no conversion: the samples are handed out as stored, so the request must match the
  // source in all three values.
  if (config.channels != source->audio.config.channels ||
      config.sample_rate != source->audio.config.sample_rate ||
      config.format != source->audio.config.format) {
    return fail("The requested stream configuration is not supported by the device.");
  }
  auto core = std::make_shared<StreamCore>();
  core->device = source;
  core->config = config;
  core->callbacks = std::move(callbacks);
  // Stored as a weak pointer, so the list does not keep the stream's core alive. Nothing is
  // delivered until play.
  streams_.push_back(core);
  return std::unique_ptr<InputStream>(std::make_unique<VirtualInputStream>(core));
}

}  // namespace quelvo::platform
