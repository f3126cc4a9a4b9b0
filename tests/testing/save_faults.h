#pragma once
// Ways to make every save of the settings file in a data folder fail, for the tables that check
// that each change answers a failed save and holds in memory. The last two put config.json on a
// small disk of its own (through a link, so the data folder and the models stay where they are)
// and need that disk: a caller skips them when it is not available.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "testing/small_disk.h"

namespace quelvo::testing {

struct SaveFault {
  const char* name;
  bool needs_disk;
  std::function<void(const std::filesystem::path& data)> spoil;
  std::function<void(const std::filesystem::path& data)> mend;
  const char* reason;  // part of the failed save's error text
};

// Where the disk cases keep the settings file of `data`.
inline std::filesystem::path settings_on_disk(const SmallDisk& disk,
                                              const std::filesystem::path& data) {
  return disk.path() / data.filename();
}

inline std::vector<SaveFault> save_faults(SmallDisk& disk) {
  namespace fs = std::filesystem;
  // config.json, with what it holds, moves to the disk and a link takes its place.
  auto onto_disk = [&disk](const fs::path& data) {
    const fs::path moved = settings_on_disk(disk, data);
    fs::create_directories(moved);
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(data / "config.json"))) {
      fs::copy_file(data / "config.json", moved / "config.json",
                    fs::copy_options::overwrite_existing);
    }
    fs::remove(data / "config.json", ec);
    fs::create_symlink(moved / "config.json", data / "config.json");
  };
  return {
      // A folder in the file's place makes the rename fail, whoever runs the test.
      {"a folder in its place", false,
       [](const fs::path& d) {
         fs::remove(d / "config.json");
         fs::create_directories(d / "config.json" / "x");
       },
       [](const fs::path& d) { fs::remove_all(d / "config.json"); }, "Is a directory"},
      {"a link into a missing folder", false,
       [](const fs::path& d) {
         fs::remove(d / "config.json");
         fs::create_symlink("gone/config.json", d / "config.json");
       },
       [](const fs::path& d) { fs::create_directories(d / "gone"); }, "No such file or directory"},
      {"a full disk", true,
       [&disk, onto_disk](const fs::path& d) {
         onto_disk(d);
         disk.fill();
       },
       [&disk](const fs::path&) { disk.empty(); }, "No space left on device"},
      {"a read-only folder", true,
       [&disk, onto_disk](const fs::path& d) {
         onto_disk(d);
         if (!disk.set_read_only(true)) ADD_FAILURE() << "the small disk stays writable";
       },
       [&disk](const fs::path&) { (void)disk.set_read_only(false); }, "Read-only file system"},
  };
}

}  // namespace quelvo::testing
