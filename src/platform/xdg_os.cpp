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

namespace {

std::optional<std::filesystem::path> user_dirs_download_dir(const std::filesystem::path& home) {
  // $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs) holds shell assignments,
  // XDG_DOWNLOAD_DIR="$HOME/Downloads": a value in double quotes that is either "$HOME/..." or
  // an absolute path. A value of "$HOME" alone marks the folder as not wanted.
  std::filesystem::path config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
  auto text = util::read_file(config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = util::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::filesystem::path p;
    if (value == "$HOME" || value == "$HOME/") {
      continue;
    } else if (value.starts_with("$HOME/")) {
      p = home / std::string(value.substr(6));
    } else if (value.starts_with("/")) {
      p = std::string(value);
    } else {
      continue;
    }
    found = p.lexically_normal();  // the last assignment wins, as when a shell reads the file
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> XdgOs::downloads_dir() {
  // The session's own value, then the user's folder settings, then ~/Downloads. The folder need
  // not exist yet: whoever saves into it creates it.
  if (auto p = absolute_env("XDG_DOWNLOAD_DIR")) return p;
  auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  if (auto p = user_dirs_download_dir(*home)) return p;
  return *home / "Downloads";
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

Result<std::filesystem::path> startup_executable_path() {
  static const Result<std::filesystem::path> path = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    // What the kernel appends once the running file has been replaced: the path is where the new
    // file is.
    constexpr std::string_view kDeleted = " (deleted)";
    if (std::string text = p.native(); text.ends_with(kDeleted)) {
      text.resize(text.size() - kDeleted.size());
      p = text;
    }
    return p;
  }();
  return path;
}

Result<std::filesystem::path> XdgOs::executable_path() { return startup_executable_path(); }

}  // namespace quelvo::platform
