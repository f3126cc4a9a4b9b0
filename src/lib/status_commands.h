#pragma once
// The status record, the update pre-flight and the telemetry context.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/app_state.h"
#include "util/json.h"

namespace quelvo::status_commands {

// `AppStatus`. Reads only state that never waits for a model load or a decode: the recognizer's
// published loaded flag instead of its lock.
util::Json app_status(const AppState& state);

// The folder that an in-place update replaces: the executable's folder.
Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable);

// The issue of an installation that the system's package manager keeps.
inline constexpr std::string_view kPackageManagerIssue =
    "Quelvo was installed by the system's package manager. Update it there.";

// What the pre-flight learns of the installed folder.
struct PreflightFacts {
  std::string bundle_path;
  // On a file system mounted read-only (`mountedVolume`).
  bool read_only = false;
  // The folder and the folder around it, where an update is staged, lie on one device
  // (`sameMountAsTemp`).
  bool same_mount = true;
  // dpkg's database lists the executable or the folder as files of the program's package.
  bool package_managed = false;
  // The program's own installed folder (updater::own_folder).
  bool own_folder = true;
  // The user may write the folder and the folder around it.
  bool writable = true;
};

// `UpdatePreflight`: at most one issue, in this order: a read-only file system, an installation
// of the package manager (only one that dpkg's database lists), a folder that is not the
// program's own, one the user cannot write, and one on another device than the folder around it.
// `appTranslocated` is always false.
util::Json preflight_record(const PreflightFacts& facts);

// `UpdatePreflight` for the executable (or its lookup error), with dpkg's database in
// `dpkg_admin_dir`.
Result<util::Json> update_preflight(const Result<std::filesystem::path>& executable,
                                    const std::filesystem::path& dpkg_admin_dir = "/var/lib/dpkg");

// `TelemetryContext`: the OS facts from the platform's `os` facility ("unknown" when the
// version cannot be read or is blank).
util::Json telemetry_context(const AppState& state, platform::Os& os);

}  // namespace quelvo::status_commands
