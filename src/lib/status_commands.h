#pragma once
// The status record, the update pre-flight and the telemetry context.
#include <filesystem>
#include <string>

#include "lib/app_state.h"
#include "util/json.h"

namespace quelvo::status_commands {

// `AppStatus`. Reads only state that never waits for a model load or a decode: the recognizer's
// published loaded flag instead of its lock.
util::Json app_status(const AppState& state);

// The folder that an in-place update replaces: the executable's folder, or the bundle two levels
// above it when that folder lies in "Contents/MacOS". On Linux the installed folder of the
// program stands in for the bundle.
Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable);

// `UpdatePreflight` for a bundle path (as text) and whether it lies on the temporary folder's
// device: at most one issue, a mounted disk image before translocation before another volume.
util::Json preflight_record(const std::string& bundle_path, bool same_mount);

// `UpdatePreflight` for the executable (or its lookup error) and the temporary folder.
Result<util::Json> update_preflight(const Result<std::filesystem::path>& executable,
                                    const std::filesystem::path& temp_dir);

// `TelemetryContext`: the OS facts from the platform's `os` facility ("unknown" when the
// version cannot be read or is blank).
util::Json telemetry_context(const AppState& state, platform::Os& os);

}  // namespace quelvo::status_commands
