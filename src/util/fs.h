#pragma once
// File helpers.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace quelvo::util {

// Writes `content` to a temporary file in the same folder, flushes it and renames it over `path`,
// so readers see either the old or the new content, never a torn file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Reads from a file descriptor until end of file.
Result<std::string> read_fd(int fd);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// The system's description of an errno value.
std::string errno_text(int err);

}  // namespace quelvo::util
