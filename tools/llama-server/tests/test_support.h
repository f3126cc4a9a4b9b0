/*
 * Creates a uniquely named folder on construction and deletes it with its contents on destruction;
 * copying is disabled so that two objects never remove the same folder.
 */
#pragma once
// Helpers for the stand-in's tests: a temporary folder that removes itself.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quelvo::standin::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "standin-test-XXXXXX").string();
    // mkdtemp replaces the X's in place. On failure path_ stays empty and the destructor removes
    // nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quelvo::standin::testing
