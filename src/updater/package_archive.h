#pragma once
// The update package's archive: a gzip-compressed tar, read member by member. Only regular files,
// folders and symbolic links that stay inside the package's top-level folder are unpacked; every
// other kind of member (devices, FIFOs, hard links, sparse files) refuses the whole package. No
// owner, set-user-ID, set-group-ID or sticky bit is ever taken from the archive.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace quelvo::updater {

struct PackageMember {
  enum class Kind { File, Folder, Link };
  // The member's path below the folder it is unpacked into, without "./" and trailing slashes.
  std::string path;
  Kind kind = Kind::File;
  // The permission bits (0777 at most).
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  // A link's target, as the archive gives it (always relative).
  std::string target;
};

// The most that a package of `package_bytes` may unpack to: generous for compressed programs and
// libraries, far less than a package of zeros blows up to.
std::uint64_t unpacked_size_bound(std::uint64_t package_bytes);

// The package's listing, checked as a whole: every member's kind, path and link target, and the
// sum of the file sizes against `max_unpacked` (refused at the first member that passes it,
// before its data is read). Fails with one line that names the first offending member.
Result<std::vector<PackageMember>> list_package(std::string_view package,
                                                std::uint64_t max_unpacked);

// Unpacks the package, whose `listing` list_package gave, into the folder `into` (which exists
// and is empty). Nothing is written through a symbolic link and no existing file is replaced.
Status unpack_package(std::string_view package, const std::filesystem::path& into,
                      const std::vector<PackageMember>& listing);

}  // namespace quelvo::updater
