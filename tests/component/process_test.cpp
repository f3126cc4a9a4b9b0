/*
 * Exercises process spawning against real programs such as /bin/sh, /bin/echo and /bin/sleep.
 * run_capture returns the exit status, stdout and stderr together in one result, while spawn
 * returns a child that the test itself has to read, kill and wait for. A relative path or a
 * missing program comes back as a failed result instead of a child.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "util/process.h"

namespace quelvo::util {
namespace {

TEST(Process, RefusesRelativePrograms) {
  auto r = spawn("sh", {"-c", "true"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not an absolute path"), std::string::npos);
}

TEST(Process, PassesArgumentsVerbatimAndCollectsOutput) {
  // An argument full of shell syntax reaches the program as one plain argument.
  auto r = run_capture("/bin/echo", {"a b", "$(id)", ";", "*"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "a b $(id) ; *\n");
}

TEST(Process, ReportsExitCodesSignalsAndMissingPrograms) {
  auto code = run_capture("/bin/sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->status.describe(), "exit status: 3");
  EXPECT_EQ(code->err, "oops\n");

  auto child = spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  EXPECT_TRUE(child->kill(SIGKILL));
  auto st = child->wait();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);

  EXPECT_FALSE(spawn("/nonexistent/program", {}));
}

TEST(Process, SetsEnvironmentAndStartsProcessGroups) {
  SpawnOptions opts;
  opts.env = {{"QUELVO_TEST_VALUE", "x=1"}};
  opts.out = Stdio::Pipe;
  opts.new_process_group = true;
  auto child = spawn("/bin/sh", {"-c", "echo \"$QUELVO_TEST_VALUE\"; ps -o pgid= -p $$"}, opts);
  ASSERT_TRUE(child);
  // Drain the pipe before waiting: a child blocked on writing to a full pipe would never exit, and
  // wait would hang.
  std::string out = read_all(child->stdout_fd());
  child->wait();
  EXPECT_EQ(out.substr(0, out.find('\n')), "x=1");
  EXPECT_EQ(std::stoi(out.substr(out.find('\n') + 1)), child->pid());  // its own group leader
}

}  // namespace
}  // namespace quelvo::util
