// Model downloads: the first file of a catalogue entry, fetched into "<file>.part" with Range
// resume, three attempts, three time limits and progress reports; a speech archive is then
// unpacked with tar, an LLM file checked for a plausible size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "log/log.h"
#include "model_manager/http_client.h"
#include "model_manager/model_manager.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/text.h"

namespace quelvo::model_manager {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr int kAttempts = 3;
constexpr std::size_t kBufferSize = 128 * 1024;


long long seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// An open download file; closed on every path.
class File {
 public:
  File() = default;
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Status open(const fs::path& path, int flags) {
    fd_ = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(util::errno_text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(util::errno_text(errno));
      if (n == 0) return fail("no byte was written");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status finish() {
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    if (::close(fd) != 0) return fail(util::errno_text(errno));
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// The first byte position of a Content-Range value "bytes START-END/TOTAL".
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  std::uint64_t start = 0;
  std::size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) start = start * 10 + (v[i] - '0');
  if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
  return start;
}

std::optional<fs::path> tar_program() {
  for (const char* p : {"/usr/bin/tar", "/bin/tar"}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return fs::path(p);
  }
  return std::nullopt;
}

// A member name of the archive, with its top-level folder stripped as the unpacking does, may
// only name something inside the target folder.
std::optional<std::string> unsafe_member(std::string_view listing) {
  std::size_t at = 0;
  while (at < listing.size()) {
    auto nl = listing.find('\n', at);
    std::string_view name = listing.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? listing.size() : nl + 1;
    if (name.empty()) continue;
    if (name.front() == '/') return std::string(name);
    fs::path p{std::string(name)};
    for (const auto& part : p) {
      if (part == "..") return std::string(name);
    }
  }
  return std::nullopt;
}

// After unpacking: no symbolic link may point outside the folder (or anywhere by an absolute
// target), and no file may be a hard link shared with a file outside it.
std::optional<std::string> unsafe_entry(const fs::path& folder) {
  const fs::path root = folder.lexically_normal();
  std::map<std::pair<dev_t, ino_t>, nlink_t> links_inside;
  std::vector<std::pair<fs::path, std::pair<dev_t, ino_t>>> linked;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      fs::path target = fs::read_symlink(p, lec);
      if (lec || target.is_absolute()) return util::path_text(p);
      fs::path resolved = (p.parent_path() / target).lexically_normal();
      auto rel = resolved.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") return util::path_text(p);
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      auto key = std::make_pair(st.st_dev, st.st_ino);
      ++links_inside[key];
      linked.emplace_back(p, key);
    }
  }
  if (ec) return util::path_text(folder);
  for (const auto& [p, key] : linked) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && links_inside[key] < st.st_nlink) return util::path_text(p);
  }
  return std::nullopt;
}

}  // namespace

util::Json to_json(const DownloadProgress& p) {
  util::Json j = util::Json::object();
  j["model_id"] = p.model_id;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["percent"] = p.percent;
  return j;
}

void ModelManager::set_download_limits(DownloadLimits limits) {
  std::lock_guard lock(downloads_mutex_);
  limits_ = limits;
}

DownloadLimits ModelManager::download_limits() const {
  std::lock_guard lock(downloads_mutex_);
  return limits_;
}

std::set<std::string> ModelManager::downloading_ids() const {
  std::lock_guard lock(downloads_mutex_);
  std::set<std::string> ids;
  for (const auto& [id, flag] : downloads_) ids.insert(id);
  return ids;
}

void ModelManager::cancel_download(const std::string& id) {
  std::lock_guard lock(downloads_mutex_);
  if (auto it = downloads_.find(id); it != downloads_.end()) it->second->store(true);
}

bool ModelManager::is_retryable_download_error(std::string_view text) {
  static constexpr std::string_view kMarks[] = {"timed out",
                                                "download failed",
                                                "download error",
                                                "connection",
                                                "network",
                                                "500",
                                                "502",
                                                "503",
                                                "504"};
  const std::string lower = util::lower_ascii(std::string(text));
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

Status ModelManager::download_model(const std::string& id, const ProgressCallback& progress) {
  std::optional<ModelInfo> entry;
  for (auto& m : registry()) {
    if (m.id == id) {
      entry = std::move(m);
      break;
    }
  }
  if (!entry) return fail("Model not found");
  // Refusals that must leave the disk untouched come before the folder is created.
  auto folder = model_dir(id);
  if (!folder) return fail(fmt::format("Invalid model id: {}", util::debug_quote(id)));
  if (!entry->download_files.empty()) {
    const ModelFile& file = entry->download_files.front();
    if (!is_plain_file_name(file.filename)) {
      return fail(fmt::format("Invalid download file name in the catalogue: {}",
                              util::debug_quote(file.filename)));
    }
    if (auto st = http::check_url(file.url); !st) {
      return fail(fmt::format("Refused download address: {}", st.error()));
    }
  }
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(ec.message());

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadLimits limits;
  {
    std::lock_guard lock(downloads_mutex_);
    if (downloads_.contains(id)) return fail("Download already in progress");
    downloads_.emplace(id, cancel);
    limits = limits_;
  }

  Status outcome;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    outcome = download_model_once(*entry, cancel, progress);
    if (outcome) break;
    if (cancel->load() || util::lower_ascii(outcome.error()) == "download cancelled") {
      outcome = fail("Download cancelled");
      break;
    }
    if (attempt < kAttempts && is_retryable_download_error(outcome.error())) {
      log::warn(kTarget, "Download attempt {}/{} failed for {}: {}. Retrying...", attempt,
                kAttempts, id, outcome.error());
      util::clock().sleep_for(limits.retry_pause);
      continue;
    }
    break;
  }
  {
    std::lock_guard lock(downloads_mutex_);
    downloads_.erase(id);
  }
  return outcome;
}

Status ModelManager::download_model_once(const ModelInfo& entry,
                                         const std::shared_ptr<std::atomic<bool>>& cancel,
                                         const ProgressCallback& progress) {
  if (entry.download_files.empty()) return fail("Model has no download file");
  const ModelFile& file = entry.download_files.front();
  if (!is_plain_file_name(file.filename)) {
    return fail(fmt::format("Invalid download file name in the catalogue: {}",
                            util::debug_quote(file.filename)));
  }
  auto folder_opt = model_dir(entry.id);
  if (!folder_opt) return fail(fmt::format("Invalid model id: {}", util::debug_quote(entry.id)));
  const fs::path folder = *folder_opt;
  // A server error of an earlier attempt removed the folder; make it again so that a retry can
  // succeed.
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
  }
  const fs::path final_path = folder / file.filename;
  const fs::path part_path = folder / (file.filename + std::string(kPartSuffix));
  const DownloadLimits limits = download_limits();

  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  bool restarted = false;
  for (;;) {
    const std::uint64_t existing = file_size_or_zero(part_path);
    http::Request req;
    req.url = file.url;
    req.connect_timeout = limits.connect;
    req.head_timeout = limits.head;
    req.stall_timeout = limits.stall;
    req.buffer_size = kBufferSize;
    if (existing > 0) {
      log::info(kTarget, "Resuming download from byte {}", existing);
      req.headers.push_back(fmt::format("Range: bytes={}-", existing));
    }

    File out;
    std::optional<long> server_error;
    std::optional<std::string> open_error;
    std::optional<std::string> write_error;
    bool wrong_range = false;
    req.cancelled = [&] { return cancel->load(); };
    req.on_head = [&](const http::Head& head) {
      if (head.status < 200 || head.status > 299) {
        server_error = head.status;
        return false;
      }
      const bool resumed = head.status == 206;
      if (resumed && content_range_start(head.content_range) != existing) {
        wrong_range = true;
        return false;
      }
      const std::uint64_t length = head.content_length.value_or(0);
      total = resumed ? existing + length : (length > 0 ? length : file.size_bytes);
      log::info(kTarget,
                "Download total size: {} bytes (content_length={}, registry_size={}, resumed={})",
                total, length, file.size_bytes, resumed);
      if (resumed) {
        log::info(kTarget, "Server supports resume, continuing from {} bytes", existing);
        if (auto st = out.open(part_path, O_APPEND); !st) {
          open_error = fmt::format("Failed to open file for resume: {}", st.error());
          return false;
        }
        downloaded = existing;
      } else {
        if (existing > 0) log::info(kTarget, "Server does not support resume, restarting download");
        if (auto st = out.open(part_path, O_CREAT | O_TRUNC); !st) {
          open_error = fmt::format("Failed to create file: {}", st.error());
          return false;
        }
        downloaded = 0;
      }
      return true;
    };
    req.on_chunk = [&](std::string_view chunk) {
      if (auto st = out.write_all(chunk); !st) {
        write_error = fmt::format("Write error: {}", st.error());
        return false;
      }
      downloaded += chunk.size();
      const std::uint64_t shown = std::max(total, downloaded);
      double percent = shown == 0 ? 0.0 : static_cast<double>(downloaded) * 100.0 / shown;
      progress(DownloadProgress{entry.id, downloaded, shown, std::min(percent, 99.9)});
      return true;
    };

    auto performed = http::perform(req);
    if (!performed)
      return fail(fmt::format("Failed to create download client: {}", performed.error()));
    const http::Outcome& o = *performed;
    switch (o.end) {
      case http::End::Complete:
        break;
      case http::End::StoppedByHead:
        if (server_error) {
          std::error_code ec;
          fs::remove_all(folder, ec);
          return fail(fmt::format(
              "Download server returned error {} for model '{}'. The download URL may be invalid.",
              *server_error, entry.id));
        }
        if (open_error) return fail(*open_error);
        if (wrong_range) {
          // The answer does not continue the partial file: start again from byte 0 rather than
          // append bytes from the wrong place.
          std::error_code ec;
          fs::remove(part_path, ec);
          if (restarted) return fail("Download error: the server answered with a wrong range");
          restarted = true;
          log::warn(kTarget,
                    "Server answered with a range that does not continue the partial "
                    "file, restarting download");
          continue;
        }
        return fail("Download error: stopped");
      case http::End::Cancelled: {
        out.close();
        std::error_code ec;
        fs::remove(part_path, ec);
        return fail("Download cancelled");
      }
      case http::End::HeadTimeout:
        return fail(
            fmt::format("Download timed out after {} seconds while connecting. Please retry.",
                        seconds(limits.head)));
      case http::End::Stalled:
      case http::End::BodyTimeout:
        return fail(
            fmt::format("Download timed out after {} seconds without progress. Please retry.",
                        seconds(limits.stall)));
      case http::End::StoppedByChunk:
        return fail(write_error.value_or("Write error: stopped"));
      case http::End::Failed:
        if (!o.head_received) return fail(fmt::format("Download failed: {}", o.error));
        return fail(fmt::format("Download error: {}", o.error));
    }
    if (auto st = out.finish(); !st) return fail(fmt::format("Flush error: {}", st.error()));
    break;
  }

  auto move_into_place = [&]() -> Status {
    std::error_code ec;
    fs::rename(part_path, final_path, ec);
    if (ec) return fail(fmt::format("Write error: {}", ec.message()));
    return {};
  };

  if (entry.category == ModelCategory::Llm) {
    const std::uint64_t size = file_size_or_zero(part_path);
    const auto threshold =
        static_cast<std::uint64_t>(std::trunc(static_cast<double>(file.size_bytes) * 0.5));
    if (size < threshold) {
      log::error(kTarget, "LLM model file size mismatch: got {} bytes, expected ~{} bytes", size,
                 file.size_bytes);
      std::error_code ec;
      fs::remove(part_path, ec);
      return fail(fmt::format("Download incomplete: got {} MB but expected ~{} MB. Please retry.",
                              size / 1000000, file.size_bytes / 1000000));
    }
    TRY(move_into_place());
  } else {
    progress(DownloadProgress{entry.id, total, total, 99.0});
    TRY(move_into_place());
    if (auto st = extract_tar_bz2(final_path, folder); !st) {
      return fail(fmt::format("Extract error: {}", st.error()));
    }
    std::error_code ec;
    fs::remove(final_path, ec);
  }
  progress(DownloadProgress{entry.id, total, total, 100.0});
  return {};
}

Status ModelManager::extract_tar_bz2(const fs::path& archive, const fs::path& folder) {
  auto tar = tar_program();
  if (!tar) return fail(fmt::format("Failed to run tar: {}", util::errno_text(ENOENT)));
  auto remove_folder = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };

  // The member names are checked before anything is written.
  auto listing = util::run_capture(*tar, {"tjf", archive.string()});
  if (!listing) return fail(fmt::format("Failed to run tar: {}", listing.error()));
  if (!listing->status.success()) {
    return fail(fmt::format("tar extraction failed: {}", util::utf8_lossy(listing->err)));
  }
  if (auto bad = unsafe_member(listing->out)) {
    remove_folder();
    return fail(
        fmt::format("Archive entry {} leads outside the model folder", util::debug_quote(*bad)));
  }

  auto run = util::run_capture(*tar, {"xjf", archive.string(), "-C", folder.string(),
                                      "--strip-components=1", "--no-same-owner"});
  if (!run) return fail(fmt::format("Failed to run tar: {}", run.error()));
  if (!run->status.success()) {
    return fail(fmt::format("tar extraction failed: {}", util::utf8_lossy(run->err)));
  }
  if (auto bad = unsafe_entry(folder)) {
    remove_folder();
    return fail(
        fmt::format("Archive entry {} leads outside the model folder", util::debug_quote(*bad)));
  }
  return {};
}

}  // namespace quelvo::model_manager
