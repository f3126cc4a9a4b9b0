// The atomic file write: whole replacement, permissions, links, failures; and the removal of
// stale temporary files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/child_wait.h"
#include "testing/temp_dir.h"
#include "util/fs.h"

namespace quelvo::util {
namespace {

namespace fs = std::filesystem;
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
      {"f.json.tmp-" + live + "-0", false},  // a save of a running process
      {"f.json.tmp-" + dead, false},         {"f.json.tmp-" + dead + "-", false},
      {"f.json.tmp-x" + dead + "-1", false}, {"f.json.tmp-" + dead + "-1.bak", false},
      {"g.json.tmp-" + dead + "-0", false},  {"f.json", false},
  };
  for (const auto& c : cases) write_text(dir / c.name, "x");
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
  EXPECT_EQ(stat_of(*scratch).st_mode & 0777, kPrivateFolderMode);
  write_text(dir / (".unpack-" + dead + "-Ab12Cd") / "member", "x");
  remove_stale_scratch(dir.path(), ".unpack-");
  EXPECT_TRUE(fs::exists(*scratch)) << "this process's folder stays";
  EXPECT_FALSE(fs::exists(dir / (".unpack-" + dead + "-Ab12Cd")));
}

}  // namespace
}  // namespace quelvo::util
