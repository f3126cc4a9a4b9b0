/*
 * Runs the logger and the commands over its files on real folders, then compares what lands on
 * disk with the expected text. The logger is shared by the whole process: each log::install points
 * it at a file in the test's own folder, so a test that reads back records installs first. The
 * reader of a log's last lines is checked against a plain model that splits the whole text.
 * Generated text feeds both, and is padded where needed so that chosen line ends fall on the edges
 * of read blocks. Changes to the environment and the umask are undone, because later tests run in
 * the same process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include "lib/log_commands.h"
#include "log/log.h"
#include "platform/os.h"
#include "testing/temp_dir.h"

namespace quelvo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Splits at line feeds and keeps carriage returns. A final line feed adds no empty last element,
// so "a\nb\n" and "a\nb" both give two lines, and an empty text gives none. The counts of lines
// expected below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // Without a further line feed nl is npos, and npos - pos is still larger than what is left, so
    // substr takes the rest of the text.
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(LogLine, HasTimeLevelTargetDashAndMessage) {
  auto line = log::format_line(std::chrono::system_clock::now(), log::Level::Warn,
                               "quelvo_app_lib::paste", "two\nlines");
  // regex_match must cover the whole line, so this also proves that a line feed inside the message
  // is kept as it is and that exactly one is added at the end.
  EXPECT_TRUE(std::regex_match(
      line, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[WARN\\] quelvo_app_lib::paste "
                       "\u2014 two\nlines\n")))
      << line;
  for (auto [level, name] : {std::pair{log::Level::Error, "ERROR"},
                             {log::Level::Info, "INFO"},
                             {log::Level::Debug, "DEBUG"},
                             {log::Level::Trace, "TRACE"}}) {
    // The default time point is enough here, since only the level's name and the target after it
    // are looked at.
    EXPECT_NE(log::format_line({}, level, "t", "m").find(std::string("[") + name + "] t"),
              std::string::npos);
  }
}

TEST(LogFilter, GlobalInfoWithPerTargetEntriesLongestPrefixWinning) {
  struct Case {
    const char* spec;
    log::Level level;
    const char* target;
    bool enabled;
  };
  // With both an entry for the parent at warn and one for paste at trace, paste follows its own
  // longer entry, while audio has only the parent's and so loses Info. An entry with an unknown
  // level changes nothing: the target stays at the global Info.
  const Case cases[] = {
      {"", log::Level::Info, "quelvo_app_lib", true},
      {"", log::Level::Debug, "quelvo_app_lib", false},
      {"trace", log::Level::Debug, "quelvo_app_lib", false},  // a bare level stays Info
      {"error", log::Level::Info, "quelvo_app_lib", true},
      {"quelvo_app_lib::paste=debug", log::Level::Debug, "quelvo_app_lib::paste", true},
      {"quelvo_app_lib::paste=debug", log::Level::Debug, "quelvo_app_lib", false},
      {"quelvo_app_lib=warn,quelvo_app_lib::paste=trace", log::Level::Trace,
       "quelvo_app_lib::paste", true},
      {"quelvo_app_lib=warn,quelvo_app_lib::paste=trace", log::Level::Info, "quelvo_app_lib::audio",
       false},
      {"quelvo_app_lib::audio=off", log::Level::Error, "quelvo_app_lib::audio", false},
      {"quelvo_app_lib::audio=bogus", log::Level::Info, "quelvo_app_lib::audio", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::LevelFilter::from_spec(c.spec).enabled(c.level, c.target), c.enabled)
        << c.spec << " " << c.target;
  }
}

TEST(LogFiles, PruningKeepsTheTenNewestAndTouchesNothingElse) {
  TempDir dir;
  auto logs = dir / "logs";
  for (int i = 0; i < 11; ++i) {
    write_text(logs / fmt::format("quelvo_2020-01-{:02}_000000.log", i + 1), "old\n");
  }
  // These names differ from a log file's only in the case of the prefix, the case of the
  // extension, or the lack of one. They must neither count towards the ten nor be removed.
  for (const char* other : {"other.txt", "Quelvo_2019-01-01_000000.log",
                            "quelvo_2019-01-01_000000.LOG", "quelvo_notes"}) {
    write_text(logs / other, "keep");
  }
  // Installing before pruning matters: the new file counts as one of the ten, and the removals are
  // logged into it. Eleven old files and the new one make twelve, so the two oldest go and January
  // 3rd becomes the first one left.
  auto path = log::install(logs);
  ASSERT_TRUE(path);
  log::prune_old_logs(logs);

  auto candidates = log::log_candidates(logs);
  ASSERT_EQ(candidates.size(), 10u);
  EXPECT_EQ(candidates.front().filename(), "quelvo_2020-01-03_000000.log");
  EXPECT_EQ(candidates.back(), *path);
  for (const char* other : {"other.txt", "Quelvo_2019-01-01_000000.log",
                            "quelvo_2019-01-01_000000.LOG", "quelvo_notes"}) {
    EXPECT_TRUE(std::filesystem::exists(logs / other)) << other;
  }
  auto lines = lines_of(read_text(*path));
  // The line that names the file, then one line for each of the two removed files, oldest first.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Log file: \"" + path->string() + "\""), std::string::npos);
  EXPECT_NE(
      lines[1].find("Removed old log file: \"" + (logs / "quelvo_2020-01-01_000000.log").string()),
      std::string::npos);
  EXPECT_NE(lines[2].find("quelvo_2020-01-02_000000.log"), std::string::npos);
}

TEST(LogFiles, LinesHeldBeforeTheFileIsOpenedFollowItsFirstLineUpToABound) {
  // The logger is one per process: the child that logs is this program started afresh, which runs
  // this test again up to the child's block; it finds the folder in the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kFolder = "QUELVO_TEST_HELD_LOGS";
  std::optional<TempDir> dir;
  std::filesystem::path logs;
  // In the child the variable is already set, so it logs into the parent's folder and leaves dir
  // empty. Only the parent creates the temporary folder, and it still owns it when it reads the
  // result below.
  if (const char* inherited = std::getenv(kFolder)) {
    logs = inherited;
  } else {
    dir.emplace();
    logs = *dir / "logs";
    ::setenv(kFolder, logs.c_str(), 1);
  }
  // The child must start with no file installed, which this process can't promise after other
  // tests have run. _Exit runs no destructors or exit handlers, so the held lines have to be in
  // the file by the time install returns.
  EXPECT_EXIT(
      {
        log::info("early", "before the hold");
        log::hold_until_installed();
        log::info("early", "the audio system started");
        for (int i = 0; i < 600; ++i) log::info("early", "line {}", i);
        std::_Exit(log::install(logs) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kFolder);
  auto files = log::log_candidates(logs);
  ASSERT_EQ(files.size(), 1u);
  auto lines = lines_of(read_text(files[0]));
  ASSERT_EQ(lines.size(), 502u);
  EXPECT_NE(lines[0].find("Log file: "), std::string::npos);
  EXPECT_NE(lines[1].find("[INFO] early \u2014 the audio system started"), std::string::npos);
  EXPECT_NE(lines[500].find("line 498"), std::string::npos);  // the bound: 500 lines kept
  EXPECT_NE(lines[501].find("101 lines logged before the log file was opened were not kept"),
            std::string::npos);
  // A line logged with neither a file nor a hold is not kept for later.
  EXPECT_EQ(read_text(files[0]).find("before the hold"), std::string::npos);
}

TEST(LogFiles, TenOrFewerAreKeptAndLaunchesInOneSecondShareAFile) {
  TempDir dir;
  auto logs = dir / "logs";
  for (int i = 0; i < 9; ++i)
    write_text(logs / fmt::format("quelvo_2020-02-{:02}_000000.log", i + 1), "");
  // Two launches 400 ms apart within one second of wall time.
  const auto second_start =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The times are built from the start of a second so that both surely fall within it. Taking the
  // current time and adding 400 ms could cross into the next second and give two file names.
  auto first = log::install(logs, second_start + std::chrono::milliseconds(100));
  log::info(log::kTargetApp, "first launch");
  auto second = log::install(logs, second_start + std::chrono::milliseconds(500));
  log::info(log::kTargetApp, "second launch");
  ASSERT_TRUE(first && second);
  log::prune_old_logs(logs);
  // Nine old files and the one shared by both launches make exactly ten, so pruning has nothing to
  // remove.
  EXPECT_EQ(log::log_candidates(logs).size(), 10u);
  ASSERT_EQ(*first, *second);
  const std::string text = read_text(*second);
  // The second install must append to the file it finds; truncating it would lose the first
  // launch's line.
  EXPECT_NE(text.find("first launch"), std::string::npos);
  EXPECT_LT(text.find("first launch"), text.find("second launch"));
}

TEST(LogFiles, FolderAndFilesAreOwnerOnlyWhateverTheUmask) {
  struct Case {
    const char* what;
    bool folder_exists;  // left open by an earlier run
  };
  for (const auto& c : {Case{"new folder", false}, Case{"existing open folder", true}}) {
    TempDir dir;
    auto logs = dir / "logs";
    if (c.folder_exists) {
      std::filesystem::create_directories(logs);
      ::chmod(logs.c_str(), 0777);
    }
    // A umask of 0 masks nothing, so owner-only modes can come only from the logger itself. The
    // mask belongs to the whole process, so it is put back right after install, before an
    // assertion can leave the test.
    const mode_t old_mask = ::umask(0);
    auto path = log::install(logs);
    ::umask(old_mask);
    ASSERT_TRUE(path) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. In the second case the folder was set to
    // 0777 beforehand, so install has to tighten a folder it did not create.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
  }
}

TEST(LogFiles, ConcurrentRecordsStayWholeLines) {
  TempDir dir;
  auto path = log::install(dir / "logs");
  ASSERT_TRUE(path);
  // Long enough that a record written in several pieces would probably be mixed with those of the
  // other threads.
  std::string long_message(20000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log::info("t", "{}{}", t, long_message);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(read_text(*path));
  // Four threads with 50 records each, plus the line that names the file, which the loop below
  // skips.
  ASSERT_EQ(lines.size(), 201u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The match starts at the dash, so a record with another one cut into it fails, as does one
    // that has lost part of its message.
    EXPECT_TRUE(lines[i].ends_with(" \u2014 0" + long_message) ||
                lines[i].ends_with(" \u2014 1" + long_message) ||
                lines[i].ends_with(" \u2014 2" + long_message) ||
                lines[i].ends_with(" \u2014 3" + long_message));
  }
}

TEST(LogCommands, EntriesTakeTheLastLinesOfTheNewestFile) {
  TempDir dir;
  auto logs = dir / "logs";
  write_text(logs / "quelvo_2020-01-01_000000.log", "older\n");
  write_text(logs / "quelvo_2020-01-02_000000.log", "a\r\nb\nc\n");
  // Both carry later dates than the real logs, so a match that ignored case would pick one of them
  // as the newest.
  write_text(logs / "Quelvo_2030-01-01_000000.log", "capital\n");
  write_text(logs / "quelvo_2030-01-01_000000.LOG", "upper ext\n");
  struct Case {
    std::optional<std::uint64_t> lines;
    std::string expected;
  };
  // Asking for more lines than exist gives them all, and no count gives all of this short file.
  // The entries lose the carriage return after "a", while the full content below keeps the file's
  // bytes unchanged.
  for (const auto& c :
       {Case{0, ""}, Case{2, "b\nc"}, Case{99, "a\nb\nc"}, Case{std::nullopt, "a\nb\nc"}}) {
    EXPECT_EQ(log_commands::get_log_entries(logs, c.lines).value(), c.expected);
  }
  EXPECT_EQ(log_commands::get_all_log_content(logs).value(), "a\r\nb\nc\n");
  EXPECT_EQ(log_commands::get_log_file_path(logs).value(),
            (logs / "quelvo_2020-01-02_000000.log").string());
}

// The lines as the whole file gives them: split at each line feed, one carriage return removed at
// a line's end, no empty last line after a final line feed.
std::string last_lines_of_whole(const std::string& text, std::size_t n) {
  std::vector<std::string> all;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.ends_with('\r')) line.pop_back();
    all.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // The comparison comes first because the sizes are unsigned: 3 lines with n = 99 would wrap
  // around. With n = 2 the start is 1, so "a\r\nb\nc\n" gives "b\nc".
  const std::size_t start = all.size() > n ? all.size() - n : 0;
  std::string out;
  for (std::size_t i = start; i < all.size(); ++i) {
    // Tests the index and not whether out is empty: when the first line taken is itself empty, its
    // line feed must still be written.
    if (i > start) out += '\n';
    out += all[i];
  }
  return out;
}

// Lines of many lengths, one longer than a read block, empty ones, CR LF endings and multi-byte
// characters.
std::string varied_lines() {
  std::string body;
  for (int i = 0; i < 4000; ++i) {
    // 37 and 151 share no factor, so every length from 0 to 150 occurs within each 151 rounds. The
    // letter changes from line to line, which makes a result shifted by one line visible.
    body += std::string(static_cast<std::size_t>(i * 37 % 151), static_cast<char>('a' + i % 26));
    if (i % 7 == 0) body += "\u00e9\u2014";
    if (i == 1500) body += std::string(150 * 1024, 'L');
    body += i % 5 == 0 ? "\r\n" : "\n";
    if (i % 97 == 0) body += "\n";
  }
  return body;
}

// Every count of lines asked of `text` gives what the whole file gives. A difference is told by
// the number of lines and the first line of each side, not by the whole texts.
void expect_tails_match_whole(const std::string& text, const std::vector<std::size_t>& counts) {
  // Stops at the first count that differs, since FAIL returns from the function. It returns void
  // because the fatal assertions of the test library require that.
  TempDir dir;
  write_text(dir / "quelvo_1.log", text);
  auto head = [](const std::vector<std::string>& lines) {
    return lines.empty() ? std::string("(none)") : lines.front().substr(0, 60);
  };
  for (std::size_t n : counts) {
    SCOPED_TRACE(::testing::Message() << n << " lines of a file of " << text.size() << " bytes");
    const auto got = log_commands::get_log_entries(dir.path(), n);
    ASSERT_TRUE(got) << got.error();
    const std::string want = last_lines_of_whole(text, n);
    if (*got == want) continue;
    const auto got_lines = lines_of(*got), want_lines = lines_of(want);
    FAIL() << got_lines.size() << " lines, first \"" << head(got_lines)
           << "\"; the whole file gives " << want_lines.size() << ", first \"" << head(want_lines)
           << "\"";
  }
}

TEST(LogCommands, EntriesReadFromTheEndMatchTheWholeFileAcrossBlocks) {
  const std::string body = varied_lines();
  for (const std::string& text :
       {body, body + "tail without line feed", body + "\n", std::string("\n")}) {
    // The body has 4042 lines: 4000 from the loop and an empty one for each of the 42 multiples of
    // 97. The counts from 4100 up therefore ask for more than any of these files holds.
    expect_tails_match_whole(text, {0, 1, 2, 3, 500, 1000, 2501, 4100, 5000, 100000});
  }
}

// `text` with its last line lengthened so that the line feed at `feed` is followed by exactly
// `after` bytes; the index of that line feed in the result.
std::pair<std::string, std::size_t> with_feed_followed_by(std::string text, std::size_t after,
                                                          bool after_carriage_return) {
  // Where the last line's text ends, before its line end.
  std::size_t end = text.size();
  // Leaves out the final line end, as LF or CR LF, so that the padding goes into the line's text.
  // A carriage return without a line feed after it counts as text and stays.
  if (text.ends_with('\n')) --end;
  if (end > 0 && text[end - 1] == '\r' && end < text.size()) --end;
  // The earliest line feed before the last line that is followed by at most `after` bytes.
  std::optional<std::size_t> chosen;
  // Walks backwards from the last line, so the number of bytes after the feed grows until it
  // passes the limit. The last feed accepted is thus the earliest that fits and needs the least
  // padding. Requiring feed > 0 keeps feed - 1 a valid index.
  for (std::size_t feed = text.rfind('\n', end - 1); feed != std::string::npos && feed > 0;
       feed = text.rfind('\n', feed - 1)) {
    if (text.size() - 1 - feed > after) break;
    if ((text[feed - 1] == '\r') == after_carriage_return) chosen = feed;
  }
  if (!chosen) {
    ADD_FAILURE() << "no line feed to move to the block's edge";
    return {text, 0};
  }
  // The padding goes in behind the chosen feed, so its index and the number of lines stay the
  // same. For "ab\ncd\n" and after = 5, the feed at 2 has 3 bytes behind it; two are added, giving
  // "ab\ncdpp\n" with 5.
  text.insert(end, after - (text.size() - 1 - *chosen), 'p');
  return {text, *chosen};
}

// The reader counts line feeds backwards block by block; the file's final line feed is the only
// one it passes over. A line feed that ends a block, and a CR LF whose two bytes lie in two
// blocks, are counted like any other.
TEST(LogCommands, LineEndsOnTheEdgesOfReadBlocksAreCountedOnce) {
  struct Case {
    std::string name;
    std::size_t after;  // the bytes after the line feed
    bool crlf;
  };
  // Blocks are measured back from the end of the file. With a block of B bytes, the last one
  // starts at size - B. A feed with B bytes after it sits just before that start, and one with B -
  // 1 after it is the block's first byte, which leaves its carriage return in the block before.
  const Case cases[] = {
      {"a line feed ends the block before the last", log_commands::kTailBlock, false},
      {"a line feed ends the third block from the end", 2 * log_commands::kTailBlock, false},
      {"a line feed begins the last block", log_commands::kTailBlock - 1, false},
      {"a CR LF is split across the last block's edge", log_commands::kTailBlock - 1, true},
  };
  const std::string body = varied_lines();
  for (const auto& c : cases) {
    for (const std::string& base : {body, body + "tail without line feed"}) {
      SCOPED_TRACE(c.name + (base.ends_with('\n') ? "" : ", no final line feed"));
      auto [text, feed] = with_feed_followed_by(base, c.after, c.crlf);
      // Confirms that the padding put the feed where the case needs it; otherwise the comparison
      // could pass without touching a block's edge.
      ASSERT_EQ(text.size() - 1 - feed, c.after);
      ASSERT_EQ(text[feed], '\n');
      ASSERT_EQ(text[feed - 1] == '\r', c.crlf);
      // The lines after that line feed, and around that count.
      const std::size_t after_feed = lines_of(text.substr(feed + 1)).size();
      // Asking for after_feed lines must stop exactly at the feed on the edge, and one more must
      // take in the line which that feed ends. A feed missed or counted twice shifts one of these
      // results by a line.
      expect_tails_match_whole(
          text, {after_feed - 1, after_feed, after_feed + 1, after_feed + 2, 1, 500, 3000, 100000});
    }
  }
}

TEST(LogCommands, ErrorsForMissingAndUnreadableLogs) {
  TempDir dir;
  // A folder that does not exist and one that holds no logs give the same error. The second case
  // needs the folder still empty, so the unreadable log is written only afterwards.
  for (auto logs : {dir / "missing", dir.path()}) {
    EXPECT_EQ(log_commands::get_log_entries(logs, 5).error(), "No log files found");
    EXPECT_EQ(log_commands::get_all_log_content(logs).error(), "No log files found");
    EXPECT_EQ(log_commands::get_log_file_path(logs).error(), "No log files found");
  }
  EXPECT_EQ(log_commands::get_log_dir_path(dir / "missing"), (dir / "missing").string());
  // The byte 0xFF never occurs in valid UTF-8.
  write_text(dir / "quelvo_1.log", "bad \xff utf8\n");
  EXPECT_EQ(log_commands::get_log_entries(dir.path(), 5).error(),
            "Failed to read log file: stream did not contain valid UTF-8");
}

TEST(LogCommands, SaveToDownloadsUsesOnlyTheLastComponent) {
  TempDir dir;
  auto downloads = dir / "Downloads";
  std::filesystem::create_directories(downloads);
  struct Case {
    std::string filename;
    std::string lands_as;
  };
  // Folders in the name are dropped, whether they climb up, are absolute or are plain, so the file
  // lands directly in the download folder. A trailing "/." is passed over and leaves "y.log".
  for (const auto& c : {Case{"quelvo.log", "quelvo.log"}, Case{"../../etc/evil.log", "evil.log"},
                        Case{"/abs/path/x.log", "x.log"}, Case{"dir/y.log/.", "y.log"}}) {
    auto written =
        log_commands::save_file_to_downloads(downloads, c.filename, "content " + c.lands_as);
    ASSERT_TRUE(written) << c.filename;
    EXPECT_EQ(*written, (downloads / c.lands_as).string());
    EXPECT_EQ(read_text(downloads / c.lands_as), "content " + c.lands_as);
  }
  // Saving under a name that is already there replaces the earlier content.
  EXPECT_EQ(read_text(*log_commands::save_file_to_downloads(downloads, "quelvo.log", "new")),
            "new");
  // None of these leaves a usable last component, so nothing can be named and the save fails.
  for (const char* bad : {"", ".", "..", "a/..", "/"}) {
    auto r = log_commands::save_file_to_downloads(downloads, bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Failed to write file: ")) << r.error();
  }
  EXPECT_EQ(log_commands::save_file_to_downloads(std::nullopt, "a.log", "x").error(),
            "Cannot find Downloads directory");
  // A download folder that does not exist yet is made; one that cannot be made is an error.
  EXPECT_EQ(read_text(*log_commands::save_file_to_downloads(dir / "gone" / "deeper", "a.log", "x")),
            "x");
  // A regular file stands where a folder is needed, so the folder below it cannot be created.
  write_text(dir / "plain-file", "");
  EXPECT_TRUE(log_commands::save_file_to_downloads(dir / "plain-file" / "sub", "a.log", "x")
                  .error()
                  .starts_with("Failed to write file: cannot create "));
}

// Sets or clears environment variables for the life of the object.
class ScopedEnv {
 public:
  // A value of nullopt clears the variable. List each name once: the old values are put back in
  // list order, so a second entry for a name would save, and finally restore, the value that the
  // first had set.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // The old value is copied before the change, because setenv and unsetenv may invalidate the
      // pointer that getenv returned.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, not left as an empty string.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LogCommands, DownloadsFolderFollowsTheUserFolderSettings) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  struct Case {
    const char* name;
    std::optional<std::string> env_value;    // XDG_DOWNLOAD_DIR in the environment
    std::optional<std::string> config_home;  // XDG_CONFIG_HOME
    std::optional<std::string> user_dirs;    // user-dirs.dirs in the configuration folder
    std::string expected;
  };
  // The home-only case holds two assignments, neither of which is accepted: one names the home
  // folder itself and the other has no quotes. The fallback to ~/Downloads then applies as if
  // there were no settings.
  const Case cases[] = {
      {"no settings: ~/Downloads, though it does not exist", {}, {}, {}, home + "/Downloads"},
      {"the user's folder below home",
       {},
       {},
       "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home + "/Téléchargements"},
      {"an absolute folder, the last assignment winning",
       {},
       {},
       "XDG_DOWNLOAD_DIR=\"/elsewhere/a\"\nXDG_DOWNLOAD_DIR=\"/elsewhere/b\"\n",
       "/elsewhere/b"},
      {"the file in XDG_CONFIG_HOME",
       {},
       (dir / "cfg").string(),
       "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
       home + "/Dl"},
      {"a folder set to home alone, or unquoted: ~/Downloads",
       {},
       {},
       "XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=$HOME/x\n",
       home + "/Downloads"},
      {"the session's value first",
       "/session/dl",
       {},
       "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
       "/session/dl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so that its user-dirs.dirs cannot decide this one.
    std::filesystem::remove_all(dir / "home");
    std::filesystem::remove_all(dir / "cfg");
    std::filesystem::path config = c.config_home ? std::filesystem::path(*c.config_home)
                                                 : std::filesystem::path(home) / ".config";
    if (c.user_dirs) {
      std::filesystem::create_directories(config);
      write_text(config / "user-dirs.dirs", *c.user_dirs);
    }
    // Variables that the case leaves out are cleared, which keeps the settings of whoever runs the
    // tests out of the result. The object lives for one round of the loop, so each case starts
    // from the original environment.
    ScopedEnv env{
        {"HOME", home}, {"XDG_CONFIG_HOME", c.config_home}, {"XDG_DOWNLOAD_DIR", c.env_value}};
    platform::XdgOs os;
    auto found = os.downloads_dir();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->string(), c.expected);
  }
  // With neither a home folder nor a session value there is nothing to build a path from, so no
  // folder is returned.
  ScopedEnv no_home{{"HOME", std::nullopt}, {"XDG_DOWNLOAD_DIR", std::nullopt}};
  EXPECT_FALSE(platform::XdgOs().downloads_dir());
}

}  // namespace
}  // namespace quelvo
