#include "platform/os.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/text.h"

namespace quelvo::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // relative values are invalid in this layout
  return p;
}

}  // namespace

std::optional<std::filesystem::path> XdgOs::data_dir() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> XdgOs::downloads_dir() {
  // Only a folder that exists counts: a user without one has no Downloads folder.
  std::optional<std::filesystem::path> p = absolute_env("XDG_DOWNLOAD_DIR");
  if (!p) {
    if (auto home = absolute_env("HOME")) p = *home / "Downloads";
  }
  std::error_code ec;
  if (p && std::filesystem::is_directory(*p, ec)) return p;
  return std::nullopt;
}

Result<std::string> XdgOs::os_version() {
  // The first file that exists is the only one read.
  std::error_code ec;
  auto file = std::ranges::find_if(os_release_files_,
                                   [&](const auto& p) { return std::filesystem::exists(p, ec); });
  if (file == os_release_files_.end()) return fail("no os-release file");
  TRY_ASSIGN(std::string text, util::read_file(*file));
  std::string_view rest(text);
  std::optional<std::string_view> version;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // The last assignment wins, as when the file is read by a shell.
    if (line.starts_with("VERSION_ID=")) version = line.substr(11);
  }
  if (!version) return fail(fmt::format("VERSION_ID missing from {}", file->string()));
  std::string_view v = util::trim(*version);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(util::trim(v));
}

Result<std::filesystem::path> XdgOs::executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

}  // namespace quelvo::platform
