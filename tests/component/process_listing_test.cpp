// The process listing from /proc against real processes: user, pid, parent and command line as
// "ps -axo uid=,pid=,ppid=,command=" shows them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/processes.h"
#include "testing/temp_dir.h"
#include "util/process.h"
#include "util/text.h"

namespace quelvo::platform {
namespace {

using namespace std::chrono_literals;

std::optional<ProcessEntry> find(const std::vector<ProcessEntry>& list, pid_t pid) {
  for (const auto& e : list) {
    if (e.pid == pid) return e;
  }
  return std::nullopt;
}

// What ps shows for one process: its uid, pid and ppid columns and the command after them.
std::optional<ProcessEntry> ps_entry(pid_t pid) {
  auto out =
      util::run_capture("/bin/ps", {"-o", "uid=,pid=,ppid=,command=", "-p", std::to_string(pid)});
  if (!out) return std::nullopt;
  std::string_view line = util::trim(out->out);
  ProcessEntry e;
  long fields[3];
  for (long& f : fields) {
    line = util::trim(line);
    auto end = line.find(' ');
    if (end == std::string_view::npos) end = line.size();
    f = std::stol(std::string(line.substr(0, end)));
    line.remove_prefix(end);
  }
  if (!line.empty()) line.remove_prefix(1);  // the blank before the command column
  e.uid = static_cast<uid_t>(fields[0]);
  e.pid = static_cast<pid_t>(fields[1]);
  e.ppid = static_cast<pid_t>(fields[2]);
  e.command = std::string(line);
  return e;
}

// Polls until `done` holds, at most `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Runs `end` when the test leaves its scope, whatever its outcome.
struct AtScopeEnd {
  std::function<void()> end;
  ~AtScopeEnd() { end(); }
};

// Kills the children of `parent`; called before the parent ends, since then they would be
// nobody's children to end.
void kill_children_of(ProcProcesses& processes, pid_t parent) {
  // Parent 0 would name the kernel's own processes.
  if (parent <= 0) return;
  if (auto all = processes.list()) {
    for (const auto& e : *all) {
      if (e.ppid == parent && e.pid > 0) ::kill(e.pid, SIGKILL);
    }
  }
}

TEST(ProcessListing, ShowsSpawnedProcessesAsPsDoes) {
  // A shell that stays (the trailing ":" keeps it from replacing itself with sleep), with
  // arguments that hold runs of blanks, a tab, a line feed and bytes that are not UTF-8.
  auto shell = util::spawn("/bin/sh", {"-c", "sleep 600; :", "name", "two  blanks", "tab\there",
                                       "line\nfeed", "esc\x1b", "caf\xe9"});
  ASSERT_TRUE(shell);
  // A process that has ended and is not reaped yet.
  auto zombie = util::spawn("/bin/true", {});
  ASSERT_TRUE(zombie);

  ProcProcesses processes;
  const std::string shell_command =
      "/bin/sh -c sleep 600; : name two  blanks tab?here line feed esc? caf\xe9";
  std::optional<ProcessEntry> sleeper;
  ASSERT_TRUE(eventually([&] {
    auto list = processes.list();
    if (!list) return false;
    sleeper.reset();
    for (const auto& e : *list) {
      if (e.ppid == shell->pid()) sleeper = e;
    }
    auto z = find(*list, zombie->pid());
    // Until it has run sleep, the shell's child still shows the shell's command line.
    return sleeper && sleeper->command != shell_command && z && z->command.ends_with("<defunct>");
  })) << "the shell's sleep and the ended child never showed";

  auto list = processes.list();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  const auto own = find(*list, ::getpid());
  const auto sh = find(*list, shell->pid());
  const auto z = find(*list, zombie->pid());
  ASSERT_TRUE(own && sh && z);
  EXPECT_EQ(*sh, (ProcessEntry{::geteuid(), shell->pid(), ::getpid(), shell_command}));
  EXPECT_EQ(sleeper->command, "sleep 600");
  EXPECT_EQ(*z, (ProcessEntry{::geteuid(), zombie->pid(), ::getpid(), "[true] <defunct>"}));
  EXPECT_EQ(own->ppid, ::getppid());

  // ps agrees on every one of them.
  for (const auto& entry : {*own, *sh, *sleeper, *z}) {
    auto shown = ps_entry(entry.pid);
    ASSERT_TRUE(shown) << entry.pid;
    EXPECT_EQ(shown->uid, entry.uid) << entry.command;
    EXPECT_EQ(shown->ppid, entry.ppid) << entry.command;
    // ps shows a byte that is not UTF-8 as '?'; the listing keeps it, so that the clean-up
    // compares it the way it compares the candidate paths.
    std::string as_ps = entry.command;
    for (char& c : as_ps) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    EXPECT_EQ(shown->command, as_ps);
  }

  shell->kill(SIGKILL, false);
  shell->wait();
  zombie->wait();
  ::kill(sleeper->pid, SIGKILL);  // orphaned by the shell's end
}

TEST(ProcessListing, AFilteredListingJudgesBeforeReadingCommandsAndKeepsWhatItWants) {
  auto child = util::spawn("/bin/sleep", {"600"});
  ASSERT_TRUE(child);
  ProcProcesses processes;
  // Until its exec has run, the child has no command line of its own ("[sleep]").
  ASSERT_TRUE(eventually([&] {
    auto all = processes.list();
    auto e = all ? find(*all, child->pid()) : std::nullopt;
    return e && e->command == "/bin/sleep 600";
  })) << "the child never showed its command line";
  bool saw_command = false;
  std::size_t asked = 0;
  auto children = processes.list_where([&](const ProcessEntry& e) {
    ++asked;
    saw_command = saw_command || !e.command.empty();
    return e.ppid == ::getpid();
  });
  ASSERT_TRUE(children) << children.error();
  EXPECT_FALSE(saw_command) << "the filter was asked after the command line was read";
  EXPECT_GT(asked, children->size());
  auto all = processes.list();
  ASSERT_TRUE(all) << all.error();
  const auto listed = find(*all, child->pid());
  ASSERT_TRUE(listed);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(children->front(), *listed);
  EXPECT_EQ(listed->command, "/bin/sleep 600");

  auto none = processes.list_where([](const ProcessEntry&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  child->kill(SIGKILL, false);
  child->wait();
}

// The children of a parent are exactly the entries of the whole listing with that parent: also
// one that another, still running, thread of the parent started (its parent is that thread), and
// one whose name holds blanks and parentheses; never a grandchild.
TEST(ProcessListing, TheChildrenOfAParentAreThoseOfTheWholeListingWithThatParent) {
  testing::TempDir dir;
  const auto odd = dir / "a) 1 (b";
  std::filesystem::copy_file("/bin/sleep", odd);
  auto named = util::spawn(odd.string(), {"600"});
  auto shell = util::spawn("/bin/sh", {"-c", "/bin/sleep 600 & wait"});
  ASSERT_TRUE(named && shell);
  std::optional<Result<util::Child>> threads_child;
  std::promise<void> spawned, listed;
  std::thread spawner([&] {
    threads_child = util::spawn("/bin/sleep", {"600"});
    spawned.set_value();
    listed.get_future().wait_for(60s);
  });
  spawned.get_future().wait();
  ASSERT_TRUE(*threads_child);
  auto& other = **threads_child;
  ProcProcesses processes;
  const pid_t own = ::getpid();
  // Whatever the test's outcome, the three processes end with it: the grandchild first, since
  // once the shell is gone it would be nobody's child to end.
  AtScopeEnd ender{[&] {
    kill_children_of(processes, shell->pid());
    listed.set_value();
    spawner.join();
    for (auto* child : {&*named, &*shell, &other}) {
      child->kill(SIGKILL, false);
      child->wait();
    }
  }};
  ASSERT_TRUE(eventually([&] {
    auto all = processes.list();
    if (!all) return false;
    auto a = find(*all, named->pid());
    bool grandchild = std::ranges::any_of(
        *all, [&](const ProcessEntry& e) { return e.ppid == shell->pid(); });
    auto o = find(*all, other.pid());
    return a && a->command == odd.string() + " 600" && o && o->command == "/bin/sleep 600" &&
           grandchild;
  })) << "the children never ran their programs";

  auto children = processes.list_children(own);
  auto all = processes.list();
  ASSERT_TRUE(children && all);
  std::vector<ProcessEntry> expected;
  std::ranges::copy_if(*all, std::back_inserter(expected),
                       [&](const ProcessEntry& e) { return e.ppid == own; });
  EXPECT_EQ(*children, expected);
  EXPECT_TRUE(find(*children, named->pid()));
  EXPECT_TRUE(find(*children, shell->pid()));
  EXPECT_TRUE(find(*children, other.pid())) << "a child of the other thread is missing";
  EXPECT_TRUE(std::ranges::none_of(
      *children, [&](const ProcessEntry& e) { return e.ppid == shell->pid(); }));

  auto kept = processes.list_children(
      own, [&](const ProcessEntry& e) { return e.pid == named->pid(); });
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().pid, named->pid());

}

// The children of another process are exactly the entries of the whole listing with that parent,
// and an orphan is among those of the process that took it in (process 1, or a subreaper above
// this test).
TEST(ProcessListing, TheChildrenOfAnotherProcessAndOfTheOrphansKeeperAreThoseOfTheWholeListing) {
  ProcProcesses processes;
  auto shell = util::spawn("/bin/sh", {"-c", "/bin/sleep 600 & /bin/sleep 600 & wait"});
  // The shell ends at once and leaves its sleep behind.
  auto leaver = util::spawn("/bin/sh", {"-c", "/bin/sleep 601 >/dev/null 2>&1 &"});
  ASSERT_TRUE(shell && leaver);
  leaver->wait();
  std::optional<ProcessEntry> orphan;
  AtScopeEnd ender{[&] {
    kill_children_of(processes, shell->pid());
    if (orphan && orphan->pid > 0) ::kill(orphan->pid, SIGKILL);
    shell->kill(SIGKILL, false);
    shell->wait();
  }};
  ASSERT_TRUE(eventually([&] {
    auto all = processes.list();
    if (!all) return false;
    orphan.reset();
    std::size_t sleepers = 0;
    for (const auto& e : *all) {
      if (e.ppid == shell->pid() && e.command == "/bin/sleep 600") ++sleepers;
      if (e.command == "/bin/sleep 601" && e.ppid != ::getpid() && e.uid == ::geteuid()) orphan = e;
    }
    return sleepers == 2 && orphan;
  })) << "the shell's sleeps or the orphan never showed";

  auto children = processes.list_children(shell->pid());
  auto all = processes.list();
  ASSERT_TRUE(children && all);
  std::vector<ProcessEntry> expected;
  std::ranges::copy_if(*all, std::back_inserter(expected),
                       [&](const ProcessEntry& e) { return e.ppid == shell->pid(); });
  EXPECT_EQ(*children, expected);
  EXPECT_EQ(children->size(), 2u);
  // The keeper's other children come and go with the rest of the machine.
  auto taken_in = processes.list_children(orphan->ppid);
  ASSERT_TRUE(taken_in);
  EXPECT_TRUE(find(*taken_in, orphan->pid)) << "the orphan is missing";
  EXPECT_TRUE(std::ranges::all_of(
      *taken_in, [&](const ProcessEntry& e) { return e.ppid == orphan->ppid; }));
  auto kept = processes.list_children(
      orphan->ppid, [&](const ProcessEntry& e) { return e.pid == orphan->pid; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<ProcessEntry>{*orphan});
}

}  // namespace
}  // namespace quelvo::platform
