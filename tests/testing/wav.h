#pragma once
// Reads the mono 16-bit PCM WAV files of the speech fixtures.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/expected.h"

namespace quelvo::testing {

struct Wav {
  int sample_rate = 0;
  std::vector<float> samples;  // in [-1, 1)
};

Result<Wav> read_wav(const std::filesystem::path& path);

}  // namespace quelvo::testing
