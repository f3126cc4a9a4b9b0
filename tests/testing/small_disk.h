#pragma once
// A small file system of its own for tests of full and read-only disks: a tmpfs of a given size
// mounted on a temporary folder, in a mount namespace private to the test process (made here
// when the test runner has not made one). Without the right to mount, `available()` is false and
// the test skips with `why()`.
#include <cstddef>
#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace quelvo::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return path() / name; }

  // Fills the disk with the file "filler" until a write fails for want of space, leaving
  // `spare` bytes (rounded to pages) free.
  void fill(std::size_t spare = 0);
  // Frees what fill() took.
  void empty();
  // Makes the whole disk read-only, or writable again.
  bool set_read_only(bool read_only);

 private:
  TempDir folder_;
  bool mounted_ = false;
  std::string why_;
  std::size_t bytes_;
};

}  // namespace quelvo::testing
