// The atomic file write: whole replacement, permissions, links, failures; and the removal of
// stale temporary files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/child_wait.h"
#include "testing/held_claim.h"
#include "testing/temp_dir.h"
#include "util/fs.h"

namespace quelvo::util {
namespace {

namespace fs = std::filesystem;
using testing::HeldClaim;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr int kNoNamespace = 125;

// Runs `body` in a process of its own in a new PID namespace, where it is process 1 and sees no
// process of this one's, and gives its exit status; none where the machine allows no such
// namespace.
std::optional<int> exit_code_in_new_pid_namespace(const std::function<int()>& body) {
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
      ::_exit(kNoNamespace);
    }
    const pid_t inner = ::fork();
    if (inner == 0) ::_exit(body());
    int status = 0;
    if (inner < 0 || ::waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) ::_exit(126);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  if (outer < 0 || ::waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) return 126;
  if (WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  return WEXITSTATUS(status);
}

TEST(WriteFileAtomic, ReplacesTheWholeFileThroughANewInode) {
  TempDir dir;
  const fs::path file = dir / "f.json";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  EXPECT_EQ(read_text(file), "first");
  const ino_t first_inode = stat_of(file).st_ino;
  int old_fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ASSERT_TRUE(write_file_atomic(file, "second, longer"));
  EXPECT_EQ(read_text(file), "second, longer");
  EXPECT_NE(stat_of(file).st_ino, first_inode);
  // A reader that opened the old file still reads it whole.
  auto old_text = read_fd(old_fd);
  ::close(old_fd);
  EXPECT_EQ(old_text.value(), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.json"});
}

TEST(WriteFileAtomic, PermissionsFollowTheUmaskOrTheExactModeGiven) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> mode;
    mode_t expected;
  };
  const Case cases[] = {
      {022, std::nullopt, 0644},     {0, std::nullopt, 0666}, {0, kPrivateFileMode, 0600},
      {022, kPrivateFileMode, 0600}, {077, 0640, 0640},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "f", "old");
    ::chmod((dir / "f").c_str(), 0666);
    const mode_t old_mask = ::umask(c.umask);
    auto st = write_file_atomic(dir / "f", "new", c.mode);
    ::umask(old_mask);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(stat_of(dir / "f").st_mode & 0777, c.expected) << std::oct << c.umask;
  }
}

TEST(WriteFileAtomic, ALinkChainKeepsItsLinksAndTheTargetIsReplaced) {
  TempDir dir;
  write_text(dir / "store" / "real.json", "old");
  fs::create_directories(dir / "a");
  fs::create_symlink("../store/real.json", dir / "a" / "hop.json");
  fs::create_symlink(dir / "a" / "hop.json", dir / "f.json");
  fs::create_symlink("store/missing.json", dir / "dangling.json");
  ASSERT_TRUE(write_file_atomic(dir / "f.json", "new"));
  ASSERT_TRUE(write_file_atomic(dir / "dangling.json", "made"));
  EXPECT_TRUE(fs::is_symlink(dir / "f.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "a" / "hop.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(read_text(dir / "store" / "real.json"), "new");
  EXPECT_EQ(read_text(dir / "store" / "missing.json"), "made");
  EXPECT_EQ(names_in(dir / "store"), (std::vector<std::string>{"missing.json", "real.json"}));
}

TEST(WriteFileAtomic, AFailureLeavesNoTemporaryFile) {
  TempDir dir;
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "f", "x"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A folder in the file's place: the rename fails.
  fs::create_directories(dir / "f" / "blocker");
  auto st = write_file_atomic(dir / "f", "x");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

// The file calls of the writers as they happen, each with the path its descriptor or its names
// stand for.
std::vector<std::string> g_calls;

std::string fd_path(int fd) {
  std::error_code ec;
  return fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec).string();
}

class WatchedFileCalls {
 public:
  WatchedFileCalls() {
    g_calls.clear();
    real_ = replace_file_calls(FileCalls{[](int fd, const void* data, std::size_t size) -> ssize_t {
                                           // A run of writes to one file is one entry.
                                           std::string entry = "write " + fd_path(fd);
                                           if (g_calls.empty() || g_calls.back() != entry)
                                             g_calls.push_back(entry);
                                           return real_.write(fd, data, size);
                                         },
                                         [](int fd) {
                                           g_calls.push_back("fsync " + fd_path(fd));
                                           return real_.fsync(fd);
                                         },
                                         [](const char* from, const char* to) {
                                           g_calls.push_back(fmt::format("rename {} {}", from, to));
                                           return real_.rename(from, to);
                                         },
                                         [](const char* from, const char* to) {
                                           g_calls.push_back(fmt::format("link {} {}", from, to));
                                           return real_.link(from, to);
                                         }});
  }
  ~WatchedFileCalls() { replace_file_calls(real_); }

  // The calls seen, with the temporary file's name (the one written first) as "TMP".
  std::vector<std::string> seen() const {
    std::vector<std::string> out = g_calls;
    if (out.empty() || !out.front().starts_with("write ")) return out;
    const std::string tmp = out.front().substr(6);
    for (auto& call : out) {
      for (auto at = call.find(tmp); at != std::string::npos; at = call.find(tmp)) {
        call.replace(at, tmp.size(), "TMP");
      }
    }
    return out;
  }

 private:
  static inline FileCalls real_{};
};

TEST(SyncedWrites, TheDataReachTheDiskBeforeTheNameAppears) {
  TempDir dir;
  // Canonical, as the descriptors' paths are.
  const fs::path folder = fs::canonical(dir.path());
  const std::string big(3 << 20, 'x');  // more than one write may take
  {
    WatchedFileCalls watch;
    ASSERT_TRUE(write_file_atomic(folder / "f.json", big));
    EXPECT_EQ(watch.seen(), (std::vector<std::string>{
                                "write TMP", "fsync TMP",
                                fmt::format("rename TMP {}", (folder / "f.json").string())}));
    EXPECT_NE(g_calls.front().find("/f.json.tmp-"), std::string::npos) << g_calls.front();
  }
  {
    WatchedFileCalls watch;
    ASSERT_TRUE(write_new_file(folder / "copy", big));
    // The folder's entry is synced after the link, so the new name is durable too.
    EXPECT_EQ(watch.seen(),
              (std::vector<std::string>{"write TMP", "fsync TMP",
                                        fmt::format("link TMP {}", (folder / "copy").string()),
                                        "fsync " + folder.string()}));
  }
  EXPECT_EQ(read_text(folder / "f.json"), big);
  EXPECT_EQ(read_text(folder / "copy"), big);
}

TEST(StaleTemporaryFiles, OnlyOwnNamesOfEndedProcessesAreRemoved) {
  TempDir dir;
  const pid_t gone = quelvo::testing::ended_process_id();
  ASSERT_GT(gone, 0);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"f.json.tmp-" + dead + "-0", true},   {"f.json.tmp-" + dead + "-123", true},
      {"f.json.tmp-" + live + "-0", false},  // a save in progress (locked below)
      {"f.json.tmp-" + live + "-1", true},   // left by an ended run with the same pid
      {"f.json.tmp-" + dead, false},         {"f.json.tmp-" + dead + "-", false},
      {"f.json.tmp-x" + dead + "-1", false}, {"f.json.tmp-" + dead + "-1.bak", false},
      {"g.json.tmp-" + dead + "-0", false},  {"f.json", false},
  };
  for (const auto& c : cases) write_text(dir / c.name, "x");
  std::optional<HeldClaim> saving(std::in_place, dir / ("f.json.tmp-" + live + "-0"));
  remove_stale_temp_files(dir / "f.json");
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;

  // Through a link the temporary files lie next to the target.
  write_text(dir / "t" / ("real.json.tmp-" + dead + "-0"), "x");
  fs::create_symlink("t/real.json", dir / "link.json");
  remove_stale_temp_files(dir / "link.json");
  EXPECT_FALSE(fs::exists(dir / "t" / ("real.json.tmp-" + dead + "-0")));

  // Scratch folders go with their contents.
  auto scratch = make_scratch_folder(dir.path(), ".unpack-");
  ASSERT_TRUE(scratch) << scratch.error();
  EXPECT_EQ(stat_of(scratch->path()).st_mode & 0777, kPrivateFolderMode);
  write_text(dir / (".unpack-" + dead + "-Ab12Cd") / "member", "x");
  remove_stale_scratch(dir.path(), ".unpack-");
  EXPECT_TRUE(fs::exists(scratch->path())) << "this process's folder stays";
  EXPECT_FALSE(fs::exists(dir / (".unpack-" + dead + "-Ab12Cd")));
  // Once its owner lets it go, a folder is stale whatever its name says.
  const fs::path released = scratch->path();
  *scratch = std::move(*make_scratch_folder(dir.path(), ".unpack-"));
  remove_stale_scratch(dir.path(), ".unpack-");
  EXPECT_FALSE(fs::exists(released));
  EXPECT_TRUE(fs::exists(scratch->path()));
}

// A run in another PID namespace (a container, a sandbox sharing the folder) sees other pids or
// none: only the owner's lock tells a live scratch entry from a stale one.
TEST(StaleTemporaryFiles, ARunInAnotherPidNamespaceJudgesByTheOwnersLock) {
  TempDir dir;
  const std::string own = std::to_string(::getpid());
  auto live_folder = make_scratch_folder(dir.path(), ".unpack-");
  ASSERT_TRUE(live_folder) << live_folder.error();
  const fs::path stale_folder = dir / (".unpack-" + own + "-Zz9");
  write_text(stale_folder / "member", "x");
  write_text(dir / ("f.json.tmp-" + own + "-0"), "saving");
  write_text(dir / ("f.json.tmp-" + own + "-1"), "left");
  HeldClaim saving(dir / ("f.json.tmp-" + own + "-0"));

  auto code = exit_code_in_new_pid_namespace([&] {
    remove_stale_scratch(dir.path(), ".unpack-");
    remove_stale_temp_files(dir / "f.json");
    return 0;
  });
  if (!code) GTEST_SKIP() << "no new PID namespace on this machine";
  ASSERT_EQ(*code, 0);
  EXPECT_TRUE(fs::exists(live_folder->path())) << "a live run's folder stays";
  EXPECT_TRUE(fs::exists(dir / ("f.json.tmp-" + own + "-0"))) << "a save in progress stays";
  EXPECT_FALSE(fs::exists(stale_folder));
  EXPECT_FALSE(fs::exists(dir / ("f.json.tmp-" + own + "-1")));

  // The other way round: an owner that was process 1 of its namespace and has ended.
  code = exit_code_in_new_pid_namespace([&] {
    auto made = make_scratch_folder(dir.path(), ".stage-");
    return made && made->path().filename().string().starts_with(".stage-1-") ? 0 : 1;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(remove_stale_scratch(dir.path(), ".stage-").size(), 1u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{live_folder->path().filename(), "f.json.tmp-" + own + "-0"}));
}

// In a folder that users share (the temporary folder), a clean-up run as root removes only its
// own user's stale entries, never another user's whose lock nobody holds.
TEST(StaleTemporaryFiles, AnotherUsersEntriesStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving an entry to another user needs root";
  TempDir dir;
  const std::string ended = std::to_string(::getpid());
  const fs::path others = dir / (".unpack-" + ended + "-Ot1");
  const fs::path own = dir / (".unpack-" + ended + "-Ow1");
  write_text(others / "member", "x");
  write_text(own / "member", "x");
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(others.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(remove_stale_scratch(dir.path(), ".unpack-"), std::vector<fs::path>{own});
  EXPECT_TRUE(fs::exists(others / "member"));
}

}  // namespace
}  // namespace quelvo::util
