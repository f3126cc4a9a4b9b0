// Model downloads: the first file of a catalogue entry, fetched into "<file>.part" with Range
// resume, three attempts, three time limits and progress reports; a speech archive is then
// unpacked with tar, an LLM file checked for a plausible size.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include "util/path_tree.h"
#include "util/process.h"
#include "util/text.h"

namespace quelvo::model_manager {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUnpackPrefix = ".unpack-";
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
  // The errno of the last failed write, 0 when none failed.
  int write_errno() const { return write_errno_; }
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_errno_ = errno;
        return fail(util::errno_text(errno));
      }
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
  int write_errno_ = 0;
};

std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// What a full disk is reported as: how much the download still has to write, and what is free.
std::string no_space_text(const fs::path& folder, std::uint64_t total, std::uint64_t downloaded) {
  struct statvfs vfs {};
  const std::uint64_t free_bytes =
      ::statvfs(folder.c_str(), &vfs) == 0
          ? static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize)
          : 0;
  if (total <= downloaded) {
    return fmt::format("Not enough disk space: the disk is full ({} free)", megabytes(free_bytes));
  }
  return fmt::format("Not enough disk space: {} more is needed to finish this download ({} free)",
                     megabytes(total - downloaded), megabytes(free_bytes));
}

constexpr std::string_view kDamagedArchiveAdvice =
    "The downloaded archive is damaged; download the model again.";

// tar's error output is several lines ("bzip2: ...", "tar: Child returned status 2", ...): the
// first line names the cause.
std::string first_line(std::string_view text) {
  text = util::trim(text);
  return std::string(util::trim(text.substr(0, text.find('\n'))));
}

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

// The total size of a Content-Range value "bytes */TOTAL" or "bytes START-END/TOTAL".
std::optional<std::uint64_t> content_range_total(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto slash = value->rfind('/');
  if (slash == std::string::npos || slash + 1 >= value->size()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : std::string_view(*value).substr(slash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    total = total * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return total;
}

std::unexpected<DownloadFailure> failure(DownloadFailureKind kind, std::string text,
                                         long status = 0) {
  return std::unexpected(DownloadFailure{kind, status, std::move(text)});
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Moves every top-level entry of `from` into `to`. An entry of the same name in `to` is removed
// first (a symbolic link as the link itself), so nothing is ever written through it.
Status move_entries(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path dest = to / it->path().filename();
    std::error_code rec;
    if (path_exists(dest)) fs::remove_all(dest, rec);
    if (rec) return fail(rec.message());
    fs::rename(it->path(), dest, rec);
    if (rec) return fail(rec.message());
  }
  if (ec) return fail(ec.message());
  return {};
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

// After unpacking: every symbolic link leads, as the kernel follows it, to a place inside the
// folder: relative, never above the folder, and on its way only through folders of the archive
// (a link passing through another link, or through a name the archive does not hold, would
// lead wherever that one leads once the entries sit in the model folder). The link it ends on
// is judged on its own. No file may be a hard link shared with a file outside the folder.
std::optional<std::string> unsafe_entry(const fs::path& folder) {
  util::PathTree tree;
  std::vector<std::pair<fs::path, std::string>> links;  // each link, by its path in the tree
  std::map<std::pair<dev_t, ino_t>, nlink_t> links_inside;
  std::vector<std::pair<fs::path, std::pair<dev_t, ino_t>>> linked;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    const std::string rel = p.lexically_relative(folder).generic_string();
    if (rel.empty()) return util::path_text(p);
    const auto kind = S_ISDIR(st.st_mode)   ? util::PathTree::Kind::Folder
                      : S_ISLNK(st.st_mode) ? util::PathTree::Kind::Link
                                            : util::PathTree::Kind::Other;
    if (tree.add(rel, kind)) return util::path_text(p);
    if (S_ISLNK(st.st_mode)) {
      links.emplace_back(p, rel);
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      auto key = std::make_pair(st.st_dev, st.st_ino);
      ++links_inside[key];
      linked.emplace_back(p, key);
    }
  }
  if (ec) return util::path_text(folder);
  for (const auto& [p, rel] : links) {
    std::error_code lec;
    const fs::path target = fs::read_symlink(p, lec);
    if (lec) return util::path_text(p);
    const auto verdict = tree.follow(rel, target.native(), 0, /*only_links=*/false);
    if (verdict.what != util::PathTree::Verdict::What::Inside) return util::path_text(p);
  }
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

bool ModelManager::is_retryable_download_error(const DownloadFailure& f) {
  switch (f.kind) {
    case DownloadFailureKind::ConnectTimeout:
    case DownloadFailureKind::SendFailed:
    case DownloadFailureKind::Stalled:
    case DownloadFailureKind::BodyError:
      return true;
    case DownloadFailureKind::ServerStatus:
      return f.status == 500 || f.status == 502 || f.status == 503 || f.status == 504;
    default:
      return false;
  }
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
  // What this download creates is what an error answer may remove.
  const bool folder_existed = path_exists(*folder);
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
  const std::optional<fs::path> part =
      entry->download_files.empty()
          ? std::nullopt
          : std::optional(*folder /
                          (entry->download_files.front().filename + std::string(kPartSuffix)));
  const bool part_existed = part && path_exists(*part);

  AttemptOutcome outcome;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    outcome = download_model_once(*entry, cancel, progress);
    if (outcome) break;
    if (cancel->load() || outcome.error().kind == DownloadFailureKind::Cancelled) {
      outcome = failure(DownloadFailureKind::Cancelled, "Download cancelled");
      break;
    }
    if (attempt < kAttempts && is_retryable_download_error(outcome.error())) {
      log::warn(kTarget, "Download attempt {}/{} failed for {}: {}. Retrying...", attempt,
                kAttempts, id, outcome.error().text);
      util::clock().sleep_for(limits.retry_pause);
      continue;
    }
    break;
  }
  if (!outcome && outcome.error().kind == DownloadFailureKind::ExtractError) {
    // The archive is gone; a folder that this leaves empty goes too.
    std::error_code rec;
    if (fs::is_empty(*folder, rec) && !rec) fs::remove(*folder, rec);
  }
  if (!outcome && outcome.error().kind == DownloadFailureKind::ServerStatus) {
    // An error answer takes back only what this download made: its own folder, else its own
    // partial file. An installed model or an earlier partial file stays.
    std::error_code rec;
    if (!folder_existed) {
      fs::remove_all(*folder, rec);
    } else if (part && !part_existed) {
      fs::remove(*part, rec);
    }
  }
  {
    std::lock_guard lock(downloads_mutex_);
    downloads_.erase(id);
  }
  if (!outcome) return fail(std::move(outcome.error().text));
  return {};
}

AttemptOutcome ModelManager::download_model_once(const ModelInfo& entry,
                                                 const std::shared_ptr<std::atomic<bool>>& cancel,
                                                 const ProgressCallback& progress) {
  using Kind = DownloadFailureKind;
  if (entry.download_files.empty()) return failure(Kind::Refused, "Model has no download file");
  const ModelFile& file = entry.download_files.front();
  if (!is_plain_file_name(file.filename)) {
    return failure(Kind::Refused, fmt::format("Invalid download file name in the catalogue: {}",
                                              util::debug_quote(file.filename)));
  }
  auto folder_opt = model_dir(entry.id);
  if (!folder_opt) {
    return failure(Kind::Refused, fmt::format("Invalid model id: {}", util::debug_quote(entry.id)));
  }
  const fs::path folder = *folder_opt;
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failure(Kind::FileError, ec.message());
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
    std::optional<std::uint64_t> unsatisfiable;  // a 416 to the range: the size it expects
    std::optional<std::string> open_error;
    std::optional<std::string> write_error;
    bool wrong_range = false;
    req.cancelled = [&] { return cancel->load(); };
    req.on_head = [&](const http::Head& head) {
      if (head.status == 416 && existing > 0) {
        unsatisfiable = content_range_total(head.content_range).value_or(file.size_bytes);
        return false;
      }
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
        const int e = out.write_errno();
        write_error =
            e == ENOSPC || e == EDQUOT
                ? no_space_text(folder, std::max(total, downloaded + chunk.size()), downloaded)
                : fmt::format("Write error: {}", st.error());
        return false;
      }
      downloaded += chunk.size();
      const std::uint64_t shown = std::max(total, downloaded);
      double percent = shown == 0 ? 0.0 : static_cast<double>(downloaded) * 100.0 / shown;
      progress(DownloadProgress{entry.id, downloaded, shown, std::min(percent, 99.9)});
      return true;
    };

    auto performed = http::perform(req);
    if (!performed) {
      return failure(Kind::ClientSetup,
                     fmt::format("Failed to create download client: {}", performed.error()));
    }
    const http::Outcome& o = *performed;
    switch (o.end) {
      case http::End::Complete:
        break;
      case http::End::StoppedByHead:
        if (server_error) {
          return failure(Kind::ServerStatus,
                         fmt::format("Download server returned error {} for model '{}'. The "
                                     "download URL may be invalid.",
                                     *server_error, entry.id),
                         *server_error);
        }
        if (open_error) return failure(Kind::FileError, *open_error);
        if (unsatisfiable && *unsatisfiable == existing) {
          // The partial file already holds every byte: the download is done.
          log::info(kTarget, "Download already complete on disk ({} bytes)", existing);
          total = existing;
          break;
        }
        if (wrong_range || unsatisfiable) {
          // The answer does not continue the partial file: start again from byte 0 rather than
          // append bytes from the wrong place.
          std::error_code ec;
          fs::remove(part_path, ec);
          if (restarted) {
            return failure(Kind::BodyError,
                           "Download error: the server answered with a wrong range");
          }
          restarted = true;
          log::warn(kTarget,
                    "Server answered with a range that does not continue the partial "
                    "file, restarting download");
          continue;
        }
        return failure(Kind::BodyError, "Download error: stopped");
      case http::End::Cancelled: {
        out.close();
        std::error_code ec;
        fs::remove(part_path, ec);
        return failure(Kind::Cancelled, "Download cancelled");
      }
      case http::End::HeadTimeout:
        return failure(
            Kind::ConnectTimeout,
            fmt::format("Download timed out after {} seconds while connecting. Please retry.",
                        seconds(limits.head)));
      case http::End::Stalled:
      case http::End::BodyTimeout:
        return failure(
            Kind::Stalled,
            fmt::format("Download timed out after {} seconds without progress. Please retry.",
                        seconds(limits.stall)));
      case http::End::StoppedByChunk:
        return failure(Kind::FileError, write_error.value_or("Write error: stopped"));
      case http::End::Failed:
        if (!o.head_received) {
          return failure(Kind::SendFailed, fmt::format("Download failed: {}", o.error));
        }
        return failure(Kind::BodyError, fmt::format("Download error: {}", o.error));
    }
    if (auto st = out.finish(); !st) {
      return failure(Kind::FileError, fmt::format("Flush error: {}", st.error()));
    }
    break;
  }

  auto move_into_place = [&]() -> AttemptOutcome {
    std::error_code ec;
    fs::rename(part_path, final_path, ec);
    if (ec) return failure(Kind::FileError, fmt::format("Write error: {}", ec.message()));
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
      return failure(
          Kind::SizeMismatch,
          fmt::format("Download incomplete: got {} MB but expected ~{} MB. Please retry.",
                      size / 1000000, file.size_bytes / 1000000));
    }
    if (auto st = move_into_place(); !st) return st;
  } else {
    progress(DownloadProgress{entry.id, total, total, 99.0});
    if (auto st = move_into_place(); !st) return st;
    if (auto st = extract_tar_bz2(final_path, folder); !st) {
      // Nothing of a failed unpack stays: the archive goes (the unpacking folder is gone
      // already), so a retry downloads a fresh one and the disk is not left full.
      std::error_code ec;
      fs::remove(final_path, ec);
      return failure(Kind::ExtractError, fmt::format("Extract error: {}", st.error()));
    }
    std::error_code ec;
    fs::remove(final_path, ec);
  }
  progress(DownloadProgress{entry.id, total, total, 100.0});
  return {};
}

Status ModelManager::extract_tar_bz2(const fs::path& archive, const fs::path& folder) const {
  // The whole output goes to the log; the error names its first line, the cause.
  auto tar_failed = [&](const std::string& err) -> Status {
    const std::string text = util::utf8_lossy(err);
    log::warn(kTarget, "tar could not unpack {}: {}", util::debug_quote_path(archive), text);
    // The cause as tar names it, and what the user can do about it.
    std::string cause = first_line(text);
    if (!cause.empty() && !cause.ends_with('.')) cause += '.';
    return fail(fmt::format("tar extraction failed: {} {}", cause, kDamagedArchiveAdvice));
  };
  auto tar = tar_program();
  if (!tar) return fail(fmt::format("Failed to run tar: {}", util::errno_text(ENOENT)));
  // An archive whose members lead outside can never be unpacked; it goes, so that the next
  // download fetches a fresh one.
  auto refuse = [&](std::string_view bad) {
    std::error_code ec;
    fs::remove(archive, ec);
    return fail(
        fmt::format("Archive entry {} leads outside the model folder", util::debug_quote(bad)));
  };

  // The member names are checked before anything is written.
  auto listing = util::run_capture(*tar, {"tjf", archive.string()});
  if (!listing) return fail(fmt::format("Failed to run tar: {}", listing.error()));
  if (!listing->status.success()) return tar_failed(listing->err);
  if (auto bad = unsafe_member(listing->out)) return refuse(*bad);

  // Unpacked into a fresh private folder first: whatever a broken or hostile archive leaves
  // there (a link pointing out among them) never reaches the model folder.
  auto scratch = util::make_scratch_folder(models_dir(), kUnpackPrefix);
  if (!scratch)
    return fail(fmt::format("Failed to create an unpacking folder: {}", scratch.error()));
  struct RemoveScratch {
    fs::path path;
    ~RemoveScratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } guard{scratch->path()};

  auto run = util::run_capture(*tar, {"xjf", archive.string(), "-C", scratch->path().string(),
                                      "--strip-components=1", "--no-same-owner"});
  if (!run) return fail(fmt::format("Failed to run tar: {}", run.error()));
  if (!run->status.success()) return tar_failed(run->err);
  if (auto bad = unsafe_entry(scratch->path())) {
    auto rel = fs::path(*bad).lexically_relative(scratch->path());
    return refuse(rel.empty() ? *bad : util::path_text(rel));
  }
  return move_entries(scratch->path(), folder);
}

void ModelManager::remove_stale_unpack_folders() const {
  util::remove_stale_scratch(models_dir(), kUnpackPrefix);
}

}  // namespace quelvo::model_manager
