#pragma once
// Test microphones: WAV files of a tone at a given rate, channel count and format.
#include <cmath>
#include <filesystem>

#include "platform/virtual/wav.h"

namespace quelvo::testing {

// `seconds` of a 440 Hz tone at amplitude 0.5 on every channel.
inline platform::WavData tone(std::uint32_t rate, std::uint16_t channels,
                              platform::SampleFormat format, double seconds) {
  platform::WavData w;
  w.config = {channels, rate, format};
  auto frames = static_cast<std::size_t>(rate * seconds);
  for (std::size_t i = 0; i < frames; ++i) {
    double v = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate);
    for (std::uint16_t c = 0; c < channels; ++c) {
      if (format == platform::SampleFormat::I16) {
        w.i16.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
      } else {
        w.f32.push_back(static_cast<float>(v));
      }
    }
  }
  return w;
}

}  // namespace quelvo::testing
