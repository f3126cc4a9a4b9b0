#include "testing/tar_writer.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/temp_dir.h"
#include "util/process.h"

namespace quelvo::testing {
namespace {

void octal(char* field, std::size_t width, std::uint64_t value) {
  std::string s = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = '\0';
}

std::string header(const TarMember& m, std::size_t size) {
  char h[512] = {};
  std::memcpy(h, m.name.data(), std::min<std::size_t>(m.name.size(), 100));
  octal(h + 100, 8, m.type == '5' ? 0755 : 0644);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, size);
  octal(h + 136, 12, 0);
  std::memset(h + 148, ' ', 8);
  h[156] = m.type;
  if (m.type == '1' || m.type == '2') {
    std::memcpy(h + 157, m.content_or_target.data(),
                std::min<std::size_t>(m.content_or_target.size(), 100));
  }
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return std::string(h, 512);
}

}  // namespace

std::string make_tar_bz2(const std::vector<TarMember>& members) {
  std::string tar;
  for (const auto& m : members) {
    const bool data = m.type == '0';
    const std::size_t size = data ? m.content_or_target.size() : 0;
    tar += header(m, size);
    if (data) {
      tar += m.content_or_target;
      tar.append((512 - size % 512) % 512, '\0');
    }
  }
  tar.append(1024, '\0');
  TempDir dir;
  write_text(dir / "a.tar", tar);
  auto run = util::run_capture("/usr/bin/bzip2", {"-z", "-f", (dir / "a.tar").string()});
  if (!run || !run->status.success()) throw std::runtime_error("bzip2 failed");
  return read_text(dir / "a.tar.bz2");
}

}  // namespace quelvo::testing
