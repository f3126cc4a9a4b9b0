#pragma once
// WAV files for the virtual microphone: 16-bit PCM or 32-bit float, any rate and channel count.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/audio_host.h"
#include "util/expected.h"

namespace quelvo::platform {

struct WavData {
  StreamConfig config;            // channels, rate and format (I16 or F32)
  std::vector<std::int16_t> i16;  // interleaved samples when the format is I16
  std::vector<float> f32;         // interleaved samples when the format is F32
  std::size_t frames() const;
};

Result<WavData> read_wav(const std::filesystem::path& path);
Status write_wav(const std::filesystem::path& path, const WavData& data);

}  // namespace quelvo::platform
