/*
 * Reads and writes WAV files holding 16-bit integer or 32-bit float samples. Reading loads the
 * whole file, walks its chunks, takes the format from one and returns at the first data chunk, so
 * a format chunk has to come before it. Writing builds the complete file in memory, header first,
 * and then stores it in one go.
 */
#include "platform/virtual/wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "util/text.h"

namespace quelvo::platform {
namespace {

// The copy avoids an unaligned read. The bytes are taken in host order, which matches WAV's on a
// little-endian machine; the caller checks that four bytes are there.
std::uint32_t u32_at(const std::vector<char>& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t u16_at(const std::vector<char>& b, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

template <typename T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// Samples are interleaved, so 960 samples in 2 channels are 480 frames. Zero channels gives 0
// instead of a division by zero.
std::size_t WavData::frames() const {
  std::size_t n = config.format == SampleFormat::I16 ? i16.size() : f32.size();
  return config.channels ? n / config.channels : 0;
}

Result<WavData> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", util::debug_quote_path(path)));
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("{} is not a usable WAV file: {}", util::debug_quote_path(path), why));
  };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return bad("no RIFF/WAVE header");
  }
  WavData wav;
  bool have_fmt = false;
  std::uint16_t tag = 0, bits = 0;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t size = u32_at(b, at + 4);
    std::size_t body = at + 8;
    // The loop condition guarantees that body is within the file, so this subtraction cannot wrap
    // around, whatever size the chunk claims.
    if (size > b.size() - body) return bad("a chunk runs past the end of the file");
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
      if (size < 16) return bad("short format chunk");
      tag = u16_at(b, body);
      wav.config.channels = u16_at(b, body + 2);
      wav.config.sample_rate = u32_at(b, body + 4);
      bits = u16_at(b, body + 14);
      // The sub-format begins 24 bytes into the chunk and its first two bytes hold the actual
      // format tag, hence the minimum of 26.
      if (tag == 0xFFFE && size >= 26) tag = u16_at(b, body + 24);  // extensible: sub-format
      have_fmt = true;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      if (!have_fmt) return bad("data before the format chunk");
      if (wav.config.channels == 0 || wav.config.sample_rate == 0) return bad("empty format");
      if (tag == 1 && bits == 16) {
        wav.config.format = SampleFormat::I16;
        // The division drops an incomplete last sample: 5 bytes give 2 samples, and 4 bytes are
        // copied.
        wav.i16.resize(size / 2);
        std::memcpy(wav.i16.data(), b.data() + body, wav.i16.size() * 2);
      } else if (tag == 3 && bits == 32) {
        wav.config.format = SampleFormat::F32;
        wav.f32.resize(size / 4);
        std::memcpy(wav.f32.data(), b.data() + body, wav.f32.size() * 4);
      } else {
        return bad(fmt::format("format tag {} with {} bits is not supported", tag, bits));
      }
      return wav;
    }
    // Chunks are padded to an even length that their size field leaves out: a 5-byte chunk is
    // followed by one pad byte, so the walk advances 6 past its body.
    at = body + size + (size & 1);
  }
  return bad("no data chunk");
}

Status write_wav(const std::filesystem::path& path, const WavData& data) {
  bool is16 = data.config.format == SampleFormat::I16;
  // Other formats are refused before the file is opened, so an existing file keeps its content.
  if (!is16 && data.config.format != SampleFormat::F32) return fail("only I16 and F32 are written");
  std::uint16_t bits = is16 ? 16 : 32;
  std::uint32_t bytes =
      static_cast<std::uint32_t>(is16 ? data.i16.size() * 2 : data.f32.size() * 4);
  // Bytes per frame: 2 channels of 16 bits make 4, which at 48000 Hz gives a byte rate of 192000.
  std::uint16_t block = static_cast<std::uint16_t>(data.config.channels * bits / 8);
  std::string out = "RIFF";
  // The RIFF size excludes its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8 for
  // the data header make 36. With 1920 bytes of samples the field holds 1956 and the file is 1964
  // bytes long.
  put<std::uint32_t>(out, 36 + bytes);
  out += "WAVEfmt ";
  put<std::uint32_t>(out, 16);
  put<std::uint16_t>(out, is16 ? 1 : 3);
  put<std::uint16_t>(out, data.config.channels);
  put<std::uint32_t>(out, data.config.sample_rate);
  put<std::uint32_t>(out, data.config.sample_rate * block);
  put<std::uint16_t>(out, block);
  put<std::uint16_t>(out, bits);
  out += "data";
  put<std::uint32_t>(out, bytes);
  out.append(is16 ? reinterpret_cast<const char*>(data.i16.data())
                  : reinterpret_cast<const char*>(data.f32.data()),
             bytes);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // A file that could not be opened leaves the stream in a failed state, so this check reports
  // that case as well.
  if (!f.write(out.data(), static_cast<std::streamsize>(out.size()))) {
    return fail(fmt::format("cannot write {}", util::debug_quote_path(path)));
  }
  return {};
}

}  // namespace quelvo::platform
