#pragma once
// Operating-system facts: the per-user folders, the OS version and the program's own location.
#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.h"

namespace quelvo::platform {

class Os {
 public:
  virtual ~Os() = default;
  // The per-user application data directory (the program adds its own folder name below it).
  virtual std::optional<std::filesystem::path> data_dir() = 0;
  virtual std::optional<std::filesystem::path> downloads_dir() = 0;
  // The OS product version, or an error when it cannot be read.
  virtual Result<std::string> os_version() = 0;
  virtual Result<std::filesystem::path> executable_path() = 0;
};

// The freedesktop layout: $XDG_DATA_HOME (else ~/.local/share), $XDG_DOWNLOAD_DIR (else
// ~/Downloads), the kernel's /proc/self/exe and /etc/os-release.
class XdgOs : public Os {
 public:
  std::optional<std::filesystem::path> data_dir() override;
  std::optional<std::filesystem::path> downloads_dir() override;
  Result<std::string> os_version() override;
  Result<std::filesystem::path> executable_path() override;
};

}  // namespace quelvo::platform
