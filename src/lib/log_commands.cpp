#include "lib/log_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "lib/commands.h"
#include "log/log.h"
#include "platform/page_bridge.h"
#include "util/fs.h"
#include "util/text.h"

namespace quelvo::log_commands {
namespace {

constexpr std::uint64_t kDefaultLines = 500;

Result<std::string> read_latest(const std::filesystem::path& logs_dir) {
  auto latest = log::find_latest_log_file(logs_dir);
  if (!latest) return fail("No log files found");
  auto text = util::read_file(*latest);
  if (!text) return fail(fmt::format("Failed to read log file: {}", text.error()));
  if (!util::is_valid_utf8(*text)) {
    return fail("Failed to read log file: stream did not contain valid UTF-8");
  }
  return text;
}

// The end of a file that holds its last `lines` lines (the whole file when it has fewer): read
// backwards block by block until enough line feeds are found, so the cost follows the lines
// asked for, not the size of the file. A final line feed does not start an empty last line.
Result<std::string> read_last_lines(const std::filesystem::path& path, std::uint64_t lines) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(util::errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(util::errno_text(err));
  }
  std::vector<std::string> blocks;  // from the end backwards
  off_t end = st.st_size;
  std::uint64_t feeds = 0;
  bool last_byte = true;
  std::size_t start_in_first = 0;  // where the wanted text begins in the last block read
  bool found = lines == 0;
  while (!found && end > 0) {
    std::size_t size =
        static_cast<std::size_t>(std::min<off_t>(end, static_cast<off_t>(kTailBlock)));
    std::string block(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      off_t at = end - static_cast<off_t>(size) + static_cast<off_t>(got);
      ssize_t n = ::pread(fd, block.data() + got, size - got, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // a file cut short meanwhile reads as an error too
        int err = n < 0 ? errno : EIO;
        ::close(fd);
        return fail(util::errno_text(err));
      }
      got += static_cast<std::size_t>(n);
    }
    end -= static_cast<off_t>(size);
    for (std::size_t i = size; i-- > 0;) {
      if (block[i] != '\n') {
        last_byte = false;
        continue;
      }
      if (last_byte) {  // the file's final line feed ends the last line, it starts none
        last_byte = false;
        continue;
      }
      if (++feeds == lines) {
        start_in_first = i + 1;
        found = true;
        break;
      }
    }
    blocks.push_back(std::move(block));
  }
  ::close(fd);
  std::string text;
  if (lines == 0) return text;
  for (std::size_t b = blocks.size(); b-- > 0;) {
    std::string_view part(blocks[b]);
    if (b + 1 == blocks.size() && found) part.remove_prefix(start_in_first);
    text.append(part);
  }
  return text;
}

}  // namespace

Result<std::string> get_log_entries(const std::filesystem::path& logs_dir,
                                    std::optional<std::uint64_t> lines) {
  auto latest = log::find_latest_log_file(logs_dir);
  if (!latest) return fail("No log files found");
  std::uint64_t n = lines.value_or(kDefaultLines);
  auto text = read_last_lines(*latest, n);
  if (!text) return fail(fmt::format("Failed to read log file: {}", text.error()));
  if (!util::is_valid_utf8(*text)) {
    return fail("Failed to read log file: stream did not contain valid UTF-8");
  }
  std::string out;
  std::string_view rest(*text);
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::string> get_all_log_content(const std::filesystem::path& logs_dir) {
  return read_latest(logs_dir);
}

Result<std::string> get_log_file_path(const std::filesystem::path& logs_dir) {
  auto latest = log::find_latest_log_file(logs_dir);
  if (!latest) return fail("No log files found");
  return util::path_text(*latest);
}

std::string get_log_dir_path(const std::filesystem::path& logs_dir) {
  return util::path_text(logs_dir);
}

std::optional<std::string> last_file_component(std::string_view filename) {
  // Components as a path reader sees them: empty and "." parts between slashes do not count.
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= filename.size()) {
    auto slash = filename.find('/', pos);
    std::string_view part =
        filename.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

Result<std::string> save_file_to_downloads(const std::optional<std::filesystem::path>& downloads,
                                           const std::string& filename,
                                           const std::string& content) {
  auto name = last_file_component(filename);
  if (!name) {
    return fail(
        fmt::format("Failed to write file: {} does not name a file", util::debug_quote(filename)));
  }
  if (!downloads) return fail("Cannot find Downloads directory");
  // A user who never had the folder gets it now, as a browser's first download makes it.
  std::error_code ec;
  std::filesystem::create_directories(*downloads, ec);
  if (ec) {
    return fail(fmt::format("Failed to write file: cannot create {}: {}",
                            util::path_text(*downloads), ec.message()));
  }
  std::filesystem::path target = *downloads / *name;
  if (auto st = util::write_file_atomic(target, content); !st) {
    return fail(fmt::format("Failed to write file: {}", st.error()));
  }
  return util::path_text(target);
}

}  // namespace quelvo::log_commands

namespace quelvo::commands {

void add_log_commands(Table& t) {
  auto logs_dir = [](const Context& c) { return c.state->model_manager->logs_dir(); };
  // Off the main thread: the log may be large and on a slow disk.
  t.add("get_log_entries", Runs::Async, [=](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(auto lines, a.optional_count("lines"));
    TRY_ASSIGN(auto text, log_commands::get_log_entries(logs_dir(c), lines));
    return util::Json(std::move(text));
  });
  t.add("get_all_log_content", [=](const Context& c, const Args&) -> Result<util::Json> {
    TRY_ASSIGN(auto text, log_commands::get_all_log_content(logs_dir(c)));
    return util::Json(std::move(text));
  });
  t.add("get_log_file_path", [=](const Context& c, const Args&) -> Result<util::Json> {
    TRY_ASSIGN(auto path, log_commands::get_log_file_path(logs_dir(c)));
    return util::Json(std::move(path));
  });
  t.add("get_log_dir_path", [=](const Context& c, const Args&) -> Result<util::Json> {
    return util::Json(log_commands::get_log_dir_path(logs_dir(c)));
  });
  t.add("save_file_to_downloads", [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(auto filename, a.text("filename", kMaxNameBytes));
    // The exported log: only the page message's own bound applies.
    TRY_ASSIGN(auto content, a.text("content", platform::kMaxPageMessageBytes));
    TRY_ASSIGN(auto path, log_commands::save_file_to_downloads(c.app.platform->os->downloads_dir(),
                                                               filename, content));
    return util::Json(std::move(path));
  });
}

}  // namespace quelvo::commands
