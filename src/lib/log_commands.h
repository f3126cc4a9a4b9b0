#pragma once
// The log commands of the Debug view.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.h"

namespace quelvo::log_commands {

// The last `lines` lines of the newest log (500 when none are asked for), each without its line
// end. The file is read backwards in blocks of kTailBlock bytes.
inline constexpr std::size_t kTailBlock = 64 * 1024;
Result<std::string> get_log_entries(const std::filesystem::path& logs_dir,
                                    std::optional<std::uint64_t> lines);
Result<std::string> get_all_log_content(const std::filesystem::path& logs_dir);
Result<std::string> get_log_file_path(const std::filesystem::path& logs_dir);
std::string get_log_dir_path(const std::filesystem::path& logs_dir);
Result<std::string> save_file_to_downloads(const std::optional<std::filesystem::path>& downloads,
                                           const std::string& filename,
                                           const std::string& content);

// The last component of a path text that names a file, or none ("", ".", "..", "a/..", "/").
std::optional<std::string> last_file_component(std::string_view filename);

}  // namespace quelvo::log_commands
