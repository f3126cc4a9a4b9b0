#include "updater/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/path_tree.h"
#include "util/text.h"

namespace quelvo::updater {
namespace {

namespace fs = std::filesystem;
using Kind = PackageMember::Kind;

constexpr std::size_t kBlock = 512;
// The largest pax header or GNU long name accepted: a name is never near this long.
constexpr std::uint64_t kMaxMetadataBytes = 1 << 20;
// All of them together: room for a long name and link target of every member the package may
// hold, far less than headers that the unpacking would inflate for minutes.
constexpr std::uint64_t kMaxMetadataTotal = 32 << 20;

std::string shown(std::string_view path) {
  return util::debug_quote(util::utf8_lossy(path));
}

// The decompressed stream of the package, read in order.
class Inflater {
 public:
  explicit Inflater(std::string_view data) : data_(data) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    // 15 + 16: gzip framing.
    ok_ = data.size() <= UINT_MAX && inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Exactly `size` bytes into `out`; with no `out` they are skipped. `at_end` is set instead of a
  // failure when the stream ends before the first byte.
  Status read(char* out, std::uint64_t size, bool* at_end = nullptr) {
    if (!ok_) return fail("the update package could not be unpacked: it is not a gzip file");
    std::uint64_t done = 0;
    while (done < size) {
      if (ended_) {
        if (at_end && done == 0) {
          *at_end = true;
          return {};
        }
        return fail("the update package could not be unpacked: it ends early");
      }
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(size - done, out ? UINT_MAX : scratch_.size()));
      z_.next_out = reinterpret_cast<Bytef*>(out ? out + done : scratch_.data());
      z_.avail_out = static_cast<uInt>(want);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      done += want - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow; the end of the input ends the stream.
        if (z_.avail_in == 0 || inflateReset(&z_) != Z_OK) ended_ = true;
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        return fail("the update package could not be unpacked: it ends early");
      } else if (rc != Z_OK) {
        return fail(fmt::format("the update package could not be unpacked: it is damaged ({})",
                                z_.msg ? z_.msg : "zlib error " + std::to_string(rc)));
      }
    }
    return {};
  }

 private:
  std::string_view data_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::array<char, 65536> scratch_{};
};

// A numeric header field: octal, or GNU's base-256 with the high bit set.
Result<std::uint64_t> number(const char* field, std::size_t size) {
  const auto* b = reinterpret_cast<const unsigned char*>(field);
  std::uint64_t value = 0;
  if (b[0] & 0x80) {
    if (b[0] & 0x40) return fail("a negative number");
    value = b[0] & 0x3f;
    for (std::size_t i = 1; i < size; ++i) {
      if (value >> 55) return fail("a number too large");
      value = (value << 8) | b[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < size && (b[i] == ' ' || b[i] == '\0')) ++i;
  for (; i < size && b[i] >= '0' && b[i] <= '7'; ++i) {
    if (value >> 60) return fail("a number too large");
    value = value * 8 + (b[i] - '0');
  }
  for (; i < size; ++i) {
    if (b[i] != ' ' && b[i] != '\0') return fail("a number that is not octal");
  }
  return value;
}

std::string field_text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

bool checksum_matches(const std::array<char, kBlock>& block) {
  auto stored = number(block.data() + 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// The records of a pax extended header ("<length> <key>=<value>\n") that name the member.
struct Pax {
  std::optional<std::string> path, linkpath;
  std::optional<std::uint64_t> size;
  // The first record that tar readers take to describe a sparse file.
  std::optional<std::string> sparse;
  // The first record other than a comment.
  std::optional<std::string> other;
};

Status read_pax(std::string_view text, Pax& pax) {
  while (!text.empty()) {
    const auto space = text.find(' ');
    std::uint64_t length = 0;
    for (char c : text.substr(0, space)) {
      if (c < '0' || c > '9' || length > text.size()) return fail("a damaged pax header");
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (space == std::string_view::npos || length <= space + 1 || length > text.size() ||
        text[length - 1] != '\n') {
      return fail("a damaged pax header");
    }
    const std::string_view record = text.substr(space + 1, length - space - 2);
    text.remove_prefix(length);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) return fail("a damaged pax header");
    const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key != "comment" && !pax.other) pax.other = std::string(key);
    if (key.starts_with("GNU.sparse.") && !pax.sparse) pax.sparse = std::string(key);
    if (key == "path") {
      pax.path = std::string(value);
    } else if (key == "linkpath") {
      pax.linkpath = std::string(value);
    } else if (key == "size") {
      std::uint64_t n = 0;
      if (value.empty()) return fail("a damaged pax header");
      for (char c : value) {
        if (c < '0' || c > '9' || n >> 59) return fail("a damaged pax header");
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      pax.size = n;
    }
  }
  return {};
}

// The components of a '/'-separated path, without empty ones and ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// A member's path below the folder it is unpacked into: relative, without "." or ".."
// components; "" for the folder itself.
Result<std::string> member_path(const std::string& raw) {
  if (raw.empty()) return fail("the update package holds a member without a name");
  if (raw.find('\0') != std::string::npos || raw.front() == '/') {
    return fail(
        fmt::format("the update package holds {}, which lies outside its folder", shown(raw)));
  }
  std::string out;
  for (const auto part : components(raw)) {
    if (part == "..") {
      return fail(
          fmt::format("the update package holds {}, which lies outside its folder", shown(raw)));
    }
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

const char* refused_kind(char type) {
  switch (type) {
    case '1':
      return "a hard link";
    case '3':
      return "a character device";
    case '4':
      return "a block device";
    case '6':
      return "a FIFO";
    case 'S':
      return "a sparse file";
    default:
      return nullptr;
  }
}

// What an update is allowed to hold: far more than a package of the program and its libraries
// needs, far less than fills a disk with empty files or a path with folders.
constexpr std::size_t kMaxMembers = 10000;
constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxDepth = 32;

// The start of a name that may be very long, for a message.
std::string shown_start(std::string_view name) {
  return name.size() <= 80 ? shown(name) : shown(name.substr(0, 80)) + "...";
}

// Reads the tar stream member by member: `visit` gets each member with a reader of its data
// (which it may leave unread: the rest is skipped). Every file's size counts against
// `max_unpacked` before its data is read.
//
// A header that tar programs read in different ways refuses the package: GNU tar and Python's
// tarfile list other members than this reader would install (a link or folder whose size field
// hides a member from one of them, a global pax path, two long names for one member, ...), and
// whoever checks a package with one of them before signing it must see what it installs.
using DataReader = std::function<Status(char* out, std::uint64_t size)>;
Status walk(std::string_view package, std::uint64_t max_unpacked,
            const std::function<Status(const PackageMember&, const DataReader&)>& visit) {
  Inflater in(package);
  std::uint64_t unpacked = 0;
  std::size_t members = 0;
  std::uint64_t metadata_bytes = 0;
  // The headers that describe the next member, and the first of them that tar programs read
  // differently.
  std::optional<Pax> pax;
  std::optional<std::string> long_name, long_link, disputed;
  auto dispute = [&](std::string why) {
    if (!disputed) disputed = std::move(why);
  };
  std::array<char, kBlock> block{};
  for (;;) {
    bool at_end = false;
    TRY(in.read(block.data(), kBlock, &at_end));
    if (at_end || std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) {
      if (pax || long_name || long_link) {
        return fail(
            "the update package could not be unpacked: it ends with the header of a member "
            "that is not there");
      }
      return {};
    }
    if (!checksum_matches(block)) {
      return fail(
          "the update package could not be unpacked: it is not a tar archive, or it is "
          "damaged");
    }
    const char type = block[156];
    auto header_size = number(block.data() + 124, 12);
    if (!header_size) {
      return fail(fmt::format("the update package could not be unpacked: a member's size is {}",
                              header_size.error()));
    }
    if (type != 'x' && type != 'L' && type != 'K' && ++members > kMaxMembers) {
      return fail(fmt::format(
          "the update package holds more than {} members, far more than an update needs",
          kMaxMembers));
    }
    // Headers that describe the next member carry their own size; a pax size is the member's.
    const bool metadata = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    const std::uint64_t size = !metadata && pax && pax->size ? *pax->size : *header_size;
    const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (metadata) {
      if (size > kMaxMetadataBytes) {
        return fail("the update package could not be unpacked: a member's header is too large");
      }
      metadata_bytes += size;
      if (metadata_bytes > kMaxMetadataTotal) {
        return fail(fmt::format(
            "the update package could not be unpacked: its members' headers hold more than {} MB",
            kMaxMetadataTotal / 1000000));
      }
      std::string text(padded, '\0');
      TRY(in.read(text.data(), padded));
      text.resize(size);
      if (type == 'x' || type == 'g') {
        Pax read;
        if (auto st = read_pax(text, read); !st) {
          return fail("the update package could not be unpacked: it holds " + st.error());
        }
        if (type == 'g') {
          // GNU tar and tarfile apply a global record to the members that follow (a global
          // path renames them all), where this reader would not; only a comment (git archive's
          // commit id) means nothing to any of them.
          if (read.other) {
            return fail(fmt::format(
                "the update package holds a global pax header with a {} record, which tar "
                "programs apply differently",
                shown(*read.other)));
          }
        } else {
          // GNU tar takes the second of two, tarfile the first, merged with the second.
          if (pax) dispute("two pax headers for one member");
          pax = std::move(read);
        }
      } else {
        // GNU tar takes the second of two long names, tarfile the first.
        auto& slot = type == 'L' ? long_name : long_link;
        if (slot)
          dispute(type == 'L' ? "two long names for one member"
                              : "two long link targets for one member");
        slot = field_text(text.data(), text.size());
      }
      continue;
    }
    const Pax member_pax = pax.value_or(Pax{});
    if (member_pax.path && long_name) dispute("a long name and a pax path for one member");
    if (member_pax.linkpath && long_link) {
      dispute("a long link target and a pax link path for one member");
    }
    std::string raw_name;
    if (member_pax.path) {
      raw_name = *member_pax.path;
    } else if (long_name) {
      raw_name = *long_name;
    } else {
      raw_name = field_text(block.data(), 100);
      // POSIX ustar keeps the start of a long name in the prefix field; GNU's header uses that
      // space for other fields, and GNU tar reads it so, while tarfile takes it for a prefix.
      const bool ustar = std::memcmp(block.data() + 257, "ustar\0", 6) == 0;
      const std::string prefix = field_text(block.data() + 345, 155);
      if (!ustar && !prefix.empty()) dispute("a name prefix in a header that is not POSIX ustar");
      if (ustar && !prefix.empty()) raw_name = prefix + "/" + raw_name;
    }
    const std::string raw_link = member_pax.linkpath ? *member_pax.linkpath
                                 : long_link         ? *long_link
                                                     : field_text(block.data() + 157, 100);
    pax.reset();
    long_name.reset();
    long_link.reset();

    PackageMember m;
    if (const char* refused = refused_kind(type)) {
      return fail(
          fmt::format("the update package holds {} ({}); an update holds only files, "
                      "folders and links",
                      refused, shown_start(raw_name)));
    }
    if (member_pax.sparse) {
      return fail(fmt::format(
          "the update package holds a sparse file ({}, with a {} record); an update holds only "
          "files, folders and links",
          shown_start(raw_name), shown(*member_pax.sparse)));
    }
    if (type == '0' || type == '\0' || type == '7') {
      m.kind = Kind::File;
      // GNU tar takes it for a folder and skips its data, tarfile only with type '\0' and
      // then reads its data as the next member.
      if (!raw_name.empty() && raw_name.back() == '/') dispute("a file whose name ends in a slash");
    } else if (type == '5') {
      m.kind = Kind::Folder;
    } else if (type == '2') {
      m.kind = Kind::Link;
    } else {
      return fail(
          fmt::format("the update package holds a member of an unknown kind ('{}', {}); "
                      "an update holds only files, folders and links",
                      util::debug_quote(std::string(1, type)), shown_start(raw_name)));
    }
    // GNU tar skips a link's data, tarfile reads it as the next member; a folder's "data" is
    // read as members by both, not by every reader.
    if (m.kind != Kind::File && size != 0) {
      dispute(m.kind == Kind::Folder ? "a folder with a size" : "a link with a size");
    }
    if (disputed) {
      return fail(
          fmt::format("the update package holds {} with headers that tar programs read "
                      "differently ({})",
                      shown_start(raw_name), *std::exchange(disputed, std::nullopt)));
    }
    if (raw_name.size() > kMaxPathBytes) {
      return fail(fmt::format("the update package holds a path longer than {} bytes ({})",
                              kMaxPathBytes, shown_start(raw_name)));
    }
    TRY_ASSIGN(m.path, member_path(raw_name));
    if (static_cast<std::size_t>(std::ranges::count(m.path, '/')) >= kMaxDepth) {
      return fail(fmt::format("the update package holds a path deeper than {} folders ({})",
                              kMaxDepth, shown_start(raw_name)));
    }
    auto mode = number(block.data() + 100, 8);
    auto mtime = number(block.data() + 136, 12);
    m.mode = static_cast<mode_t>((mode ? *mode : 0644) & 0777);
    m.mtime = mtime && *mtime <= static_cast<std::uint64_t>(INT64_MAX)
                  ? static_cast<std::int64_t>(*mtime)
                  : 0;
    if (m.kind == Kind::Link) {
      if (raw_link.size() > kMaxPathBytes) {
        return fail(
            fmt::format("the update package holds a link {} whose target is longer than {} bytes",
                        shown_start(raw_name), kMaxPathBytes));
      }
      m.target = raw_link;
    }
    if (m.kind == Kind::File) {
      m.size = size;
      if (size > max_unpacked || unpacked > max_unpacked - size) {
        return fail(fmt::format(
            "the update package would unpack to more than {} MB, far more than its {} MB "
            "download ({} alone is {} MB), so it was not unpacked",
            max_unpacked / 1000000, (package.size() + 999999) / 1000000, shown(raw_name),
            size / 1000000));
      }
      unpacked += size;
    }
    std::uint64_t consumed = 0;
    const DataReader data = [&](char* out, std::uint64_t n) -> Status {
      if (n > size - consumed) return fail("the update package could not be unpacked");
      TRY(in.read(out, n));
      consumed += n;
      return {};
    };
    if (m.path.empty() && m.kind != Kind::Folder) {
      return fail(
          fmt::format("the update package holds {}, which is not a folder, in place of "
                      "its folder",
                      shown(raw_name)));
    }
    if (!m.path.empty()) TRY(visit(m, data));
    // Only files carry data: a folder or link with a size was refused above.
    const std::uint64_t data_size = m.kind == Kind::File ? padded : 0;
    TRY(in.read(nullptr, data_size - consumed));
  }
}

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Every path once (folders excepted), nothing inside what is not a folder, and every link's
// target inside the package's folder (its path's first component) without passing through
// another link on the way; the link it ends on is checked on its own. One tree of the names
// keeps this linear in the listing's size.
Status check_listing(const std::vector<PackageMember>& members) {
  using util::PathTree;
  PathTree tree;
  for (const auto& m : members) {
    const auto kind = m.kind == Kind::Folder ? PathTree::Kind::Folder
                      : m.kind == Kind::Link ? PathTree::Kind::Link
                                             : PathTree::Kind::Other;
    if (auto conflict = tree.add(m.path, kind)) {
      if (conflict->what == PathTree::Conflict::What::Twice) {
        return fail(fmt::format("the update package holds {} twice", shown(m.path)));
      }
      return fail(fmt::format("the update package holds {} inside {}, which is not a folder",
                              shown(conflict->path), shown(conflict->at)));
    }
  }
  for (const auto& m : members) {
    if (m.kind != Kind::Link) continue;
    const auto verdict = tree.follow(m.path, m.target, 1, /*only_links=*/true);
    using What = PathTree::Verdict::What;
    if (verdict.what == What::Outside) {
      return fail(
          fmt::format("the update package holds a link {} that points outside its folder ({})",
                      shown(m.path), shown(m.target)));
    }
    if (verdict.what == What::ThroughLink) {
      return fail(fmt::format("the update package holds a link {} that points through the link {}",
                              shown(m.path), shown(verdict.at)));
    }
  }
  return {};
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string write_failure(std::string_view path, int err) {
  if (err == ENOSPC || err == EDQUOT) {
    return "the update could not be unpacked: there is not enough disk space";
  }
  return fmt::format("the update could not be unpacked: cannot write {}: {}", shown(path),
                     util::errno_text(err));
}

// The folder `path` below `root`, each component opened without following a link; missing
// folders are made.
Result<Fd> open_folder(int root, std::string_view path) {
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (at.fd < 0) return fail(write_failure(path, errno));
  for (const auto component : components(path)) {
    const std::string part(component);
    if (::mkdirat(at.fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(write_failure(path, errno));
    }
    Fd next(::openat(at.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return fail(write_failure(path, errno));
    at = std::move(next);
  }
  return at;
}

mode_t folder_mode(mode_t mode) {
  return mode | 0700 | ((mode & 0444) >> 2);
}

Status write_member(int root, const PackageMember& m, const DataReader& data) {
  const std::string parent = parent_of(m.path);
  const std::string name = m.path.substr(parent.empty() ? 0 : parent.size() + 1);
  TRY_ASSIGN(auto folder, open_folder(root, parent));
  switch (m.kind) {
    case Kind::Folder:
      // The owner keeps the right to write it, so that the folder can be replaced and removed;
      // whoever may read it may also enter it (a folder of mode 0644 is one that nobody but
      // its owner could use).
      if (::mkdirat(folder.fd, name.c_str(), folder_mode(m.mode)) != 0) {
        struct stat st {};
        if (errno != EEXIST || ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          return fail(write_failure(m.path, errno));
        }
      }
      return {};
    case Kind::Link:
      if (::symlinkat(m.target.c_str(), folder.fd, name.c_str()) != 0) {
        return fail(write_failure(m.path, errno));
      }
      return {};
    case Kind::File: {
      Fd out(::openat(folder.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      m.mode));
      if (out.fd < 0) return fail(write_failure(m.path, errno));
      std::vector<char> buffer(std::min<std::uint64_t>(m.size, 1 << 20));
      for (std::uint64_t left = m.size; left > 0;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        TRY(data(buffer.data(), n));
        for (std::size_t written = 0; written < n;) {
          const ssize_t w = ::write(out.fd, buffer.data() + written, n - written);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return fail(write_failure(m.path, errno));
          written += static_cast<std::size_t>(w);
        }
        left -= n;
      }
      const struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
      ::futimens(out.fd, times);
      const int fd = std::exchange(out.fd, -1);
      if (::close(fd) != 0) return fail(write_failure(m.path, errno));
      return {};
    }
  }
  return {};
}

}  // namespace

std::uint64_t unpacked_size_bound(std::uint64_t package_bytes) {
  return std::max<std::uint64_t>(16 * package_bytes, 64ull << 20);
}

Result<std::vector<PackageMember>> list_package(std::string_view package,
                                                std::uint64_t max_unpacked) {
  std::vector<PackageMember> members;
  TRY(walk(package, max_unpacked, [&](const PackageMember& m, const DataReader&) -> Status {
    members.push_back(m);
    return {};
  }));
  TRY(check_listing(members));
  return members;
}

Status unpack_package(std::string_view package, const fs::path& into,
                      const std::vector<PackageMember>& listing) {
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return fail(write_failure(into.string(), errno));
  std::uint64_t listed_bytes = 0;
  for (const auto& m : listing) listed_bytes += m.size;
  std::size_t next = 0;
  return walk(package, listed_bytes, [&](const PackageMember& m, const DataReader& data) {
    // The same bytes give the same members; anything else is not the listing that was checked.
    const bool listed = next < listing.size() && listing[next].path == m.path &&
                        listing[next].kind == m.kind && listing[next].size == m.size &&
                        listing[next].target == m.target;
    ++next;
    if (!listed) return Status(fail("the update package changed while it was unpacked"));
    return write_member(root.fd, m, data);
  });
}

}  // namespace quelvo::updater
