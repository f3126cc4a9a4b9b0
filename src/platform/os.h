#pragma once
// Operating-system facts: the per-user folders, the OS version and the program's own location.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"

namespace quelvo::platform {

class Os {
 public:
  virtual ~Os() = default;
  // The per-user application data directory (the program adds its own folder name below it).
  virtual std::optional<std::filesystem::path> data_dir() = 0;
  // The user's download folder, which may not exist yet; none without a home folder.
  virtual std::optional<std::filesystem::path> downloads_dir() = 0;
  // The OS product version, or an error when it cannot be read.
  virtual Result<std::string> os_version() = 0;
  // The program's executable as it was at the start (see startup_executable_path).
  virtual Result<std::filesystem::path> executable_path() = 0;
  // The platform's name in the analytics context ("linux").
  virtual std::string platform_name() = 0;
};

// The path of the program's executable, read from the kernel's /proc/self/exe once, at the first
// call, which the program makes first thing at its start. An update that swaps the installed
// folder moves the running file into the folder it then removes, and from then on the kernel's
// link names that removed folder; the path read at the start is where the installed program is.
Result<std::filesystem::path> startup_executable_path();

// The freedesktop layout: $XDG_DATA_HOME (else ~/.local/share), the download folder
// ($XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads), the
// executable's path at the start, and VERSION_ID of the os-release file, read as a
// file: /etc/os-release, or /usr/lib/os-release when the former is missing.
class XdgOs : public Os {
 public:
  XdgOs() = default;
  // Reads the os-release files from these paths instead (tests).
  explicit XdgOs(std::vector<std::filesystem::path> os_release_files)
      : os_release_files_(std::move(os_release_files)) {}
  std::optional<std::filesystem::path> data_dir() override;
  std::optional<std::filesystem::path> downloads_dir() override;
  Result<std::string> os_version() override;
  Result<std::filesystem::path> executable_path() override;
  std::string platform_name() override { return "linux"; }

 private:
  std::vector<std::filesystem::path> os_release_files_{"/etc/os-release", "/usr/lib/os-release"};
};

}  // namespace quelvo::platform
