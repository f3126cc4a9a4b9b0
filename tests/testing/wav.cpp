/*
 * Loads a whole RIFF file into memory and walks its chunks up to the first data chunk, whose
 * samples it returns as floats. Chunks of other kinds are skipped; a format other than mono 16-bit
 * PCM, a chunk that runs past the end or the lack of a data chunk gives an error.
 */
#include "testing/wav.h"

#include <fstream>
#include <iterator>
#include <string>

namespace quelvo::testing {
namespace {
std::uint32_t le(const std::string& b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending over the higher
    // ones.
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  }
  return v;
}
}  // namespace

Result<Wav> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  const std::string b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    return fail("not a WAV file: " + path.string());
  }
  Wav wav;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const std::size_t size = le(b, at + 4, 4);
    const std::size_t body = at + 8;
    if (body + size > b.size()) return fail("truncated chunk in " + path.string());
    if (id == "fmt ") {
      if (le(b, body, 2) != 1 || le(b, body + 2, 2) != 1 || le(b, body + 14, 2) != 16) {
        return fail("not mono 16-bit PCM: " + path.string());
      }
      wav.sample_rate = static_cast<int>(le(b, body + 4, 4));
    } else if (id == "data") {
      wav.samples.reserve(size / 2);
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        // The int16_t cast restores the sign: 0x8000 becomes -32768 and so -1.0.
        wav.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le(b, body + i, 2))) /
                              32768.0f);
      }
      return wav;
    }
    // Chunks start on even offsets, so one of 5 bytes is followed by a pad byte.
    at = body + size + (size & 1);
  }
  return fail("no data chunk in " + path.string());
}

}  // namespace quelvo::testing
