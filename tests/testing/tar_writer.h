#pragma once
// Writes small tar archives for the download and update tests, including members that a safe
// unpacker must refuse (absolute names, "..", links that point out) and headers that tar
// programs read in different ways: any header block can be written as given.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelvo::testing {

struct TarMember {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link
  std::string content_or_target;
};

// The archive's bytes (bzip2-compressed).
std::string make_tar_bz2(const std::vector<TarMember>& members);

// One 512-byte header with its fields as given (the checksum made to match).
struct TarHeader {
  std::string name;
  char type = '0';
  std::uint64_t size = 0;
  std::string link;
  unsigned mode = 0644;
  // POSIX ustar ("ustar\0" "00"), GNU's "ustar  \0", or none (version 7 tar).
  enum class Magic { Posix, Gnu, None } magic = Magic::Posix;
  // The ustar name prefix field (in a GNU header the space of other fields).
  std::string prefix;
};
std::string tar_header(const TarHeader& h);
// `data` padded with zeros to whole blocks.
std::string tar_blocks(std::string_view data);
// A regular file: its header and its data.
std::string tar_file(const std::string& name, std::string_view content, unsigned mode = 0644);
// A pax header of `records` for the next member ('x') or for all that follow ('g').
std::string tar_pax(char type, const std::vector<std::pair<std::string, std::string>>& records);
// A GNU long name ('L') or long link target ('K') for the next member.
std::string tar_long(char type, std::string_view text);
// The two zero blocks that end an archive.
std::string tar_end();
// `data` gzip-compressed.
std::string gzip(std::string_view data);

}  // namespace quelvo::testing
