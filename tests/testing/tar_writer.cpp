/*
 * Builds tar archives in memory, block by block, so that headers can be ordinary or odd. A member
 * is a 512-byte header followed by its data padded to whole blocks; the file, pax and long-name
 * builders share the same header and padding functions, and callers join the pieces with the end
 * blocks last. Compression comes on top: gzip runs in process through zlib, while bzip2 is an
 * external program working on a temporary file.
 */
#include "testing/tar_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/temp_dir.h"
#include "util/process.h"

namespace quelvo::testing {
namespace {

void octal(char* field, std::size_t width, std::uint64_t value) {
  // Zero-padded digits fill all but the last byte: mode 0644 in a field of 8 becomes "0000644" and
  // a NUL. The value must fit in width - 1 octal digits.
  std::string s = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = '\0';
}

void text(char* field, std::size_t width, std::string_view value) {
  // The header starts zeroed, so a short value is followed by NULs; one that fills the field has
  // no terminator.
  std::memcpy(field, value.data(), std::min(width, value.size()));
}

}  // namespace

std::string tar_header(const TarHeader& m) {
  char h[512] = {};
  text(h, 100, m.name);
  octal(h + 100, 8, m.mode);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, m.size);
  octal(h + 136, 12, 0);
  // The checksum counts its own field as eight blanks, so these must be in place, and all other
  // fields written, before the sum is taken.
  std::memset(h + 148, ' ', 8);
  h[156] = m.type;
  text(h + 157, 100, m.link);
  switch (m.magic) {
    case TarHeader::Magic::Posix:
      std::memcpy(h + 257,
                  "ustar\0"
                  "00",
                  8);
      break;
    case TarHeader::Magic::Gnu:
      std::memcpy(h + 257, "ustar  \0", 8);
      break;
    case TarHeader::Magic::None:
      break;
  }
  text(h + 345, 155, m.prefix);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return std::string(h, 512);
}

std::string tar_blocks(std::string_view data) {
  std::string out(data);
  // The outer % 512 keeps whole blocks from gaining another: 513 bytes get 511 zeros, 512 or 0
  // bytes get none.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string tar_file(const std::string& name, std::string_view content, unsigned mode) {
  return tar_header({.name = name, .size = content.size(), .mode = mode}) + tar_blocks(content);
}

std::string tar_pax(char type, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (const auto& [key, value] : records) {
    // "<length> <key>=<value>\n", the length counting its own digits.
    const std::string rest = " " + key + "=" + value + "\n";
    // Counting its own digits can make the length longer: for path=ab the rest is 9 bytes, so 10
    // is tried first, but two digits and 9 bytes make 11, which then fits.
    std::size_t length = rest.size() + 1;
    while (std::to_string(length).size() + rest.size() != length) ++length;
    body += std::to_string(length) + rest;
  }
  return tar_header({.name = "PaxHeaders/member", .type = type, .size = body.size()}) +
         tar_blocks(body);
}

std::string tar_long(char type, std::string_view name) {
  std::string body(name);
  body += '\0';
  return tar_header({.name = "././@LongLink",
                     .type = type,
                     .size = body.size(),
                     .magic = TarHeader::Magic::Gnu}) +
         tar_blocks(body);
}

std::string tar_end() {
  return std::string(1024, '\0');
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // With room for the worst case, a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string make_tar_bz2(const std::vector<TarMember>& members) {
  std::string tar;
  for (const auto& m : members) {
    const bool data = m.type == '0';
    const bool link = m.type == '1' || m.type == '2';
    tar += tar_header({.name = m.name,
                       .type = m.type,
                       .size = data ? m.content_or_target.size() : 0,
                       .link = link ? m.content_or_target : "",
                       .mode = m.type == '5' ? 0755u : 0644u});
    if (data) tar += tar_blocks(m.content_or_target);
  }
  tar += tar_end();
  TempDir dir;
  write_text(dir / "a.tar", tar);
  auto run = util::run_capture("/usr/bin/bzip2", {"-z", "-f", (dir / "a.tar").string()});
  if (!run || !run->status.success()) throw std::runtime_error("bzip2 failed");
  return read_text(dir / "a.tar.bz2");
}

}  // namespace quelvo::testing
