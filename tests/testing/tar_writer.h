#pragma once
// Writes small bzip2-compressed tar archives for download tests, including members that a safe
// unpacker must refuse (absolute names, "..", links that point out).
#include <filesystem>
#include <string>
#include <vector>

namespace quelvo::testing {

struct TarMember {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link
  std::string content_or_target;
};

// The archive's bytes (bzip2-compressed).
std::string make_tar_bz2(const std::vector<TarMember>& members);

}  // namespace quelvo::testing
