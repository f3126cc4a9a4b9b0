// The command line and the choice of the platform backend.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "app_identity/app_identity.h"
#include "lib/run.h"
#include "platform/platform.h"

namespace quelvo {
namespace {

// The parser only records the choice as text or leaves it empty. The empty case matters, because
// choose_backend then turns to QUELVO_BACKEND.
TEST(RunOptions, TheCommandLineChoosesTheBackendAndAutomation) {
  using Args = std::vector<std::string>;
  auto parsed = parse_run_options(Args{"--backend", "virtual", "--automation"});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->backend, "virtual");
  EXPECT_TRUE(parsed->automation);
  parsed = parse_run_options(Args{"--backend=linux"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->backend, "linux");
  EXPECT_FALSE(parsed->automation);
  parsed = parse_run_options(Args{});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->backend, std::nullopt);

  const std::pair<Args, std::string> bad[] = {
      {{"--backend"}, "--backend needs a value: virtual, linux or auto"},
      {{"--backend", "gtk"}, "unknown backend \"gtk\" (use virtual, linux or auto)"},
      {{"--backend=", "x"}, "unknown backend \"\" (use virtual, linux or auto)"},
      {{"--verbose"}, "unknown option \"--verbose\""},
  };
  for (const auto& [args, error] : bad) EXPECT_EQ(parse_run_options(args), fail(error));
}

// Runs the program with one argument; its standard output and exit status.
std::pair<std::string, int> run_program(const std::string& argument) {
  // The shell splits this line, so the argument must be a plain word. Standard error is dropped,
  // as only standard output is compared.
  std::string command = std::string(QUELVO_EXE) + " " + argument + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose gives a wait status, not the exit code, so a program ending with 2 yields 2 only
  // through WEXITSTATUS. The -1 for other endings lies outside the exit codes 0 to 255.
  int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The man page's synopsis as plain text: its lines joined, the font changes and escapes gone.
std::string man_page_synopsis() {
  // If the page cannot be opened, the loop reads nothing and the result is an empty text.
  std::ifstream in(QUELVO_MAN_PAGE);
  std::string line, text;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with(".SH")) {
      if (inside) break;
      inside = line == ".SH SYNOPSIS";
      continue;
    }
    if (!inside) continue;
    if (line.starts_with(".B ")) line.erase(0, 3);
    // Each code is three characters long, and the search starts over after each removal, so
    // several on one line all go.
    for (const char* code : {"\\fB", "\\fR", "\\fI"}) {
      for (auto at = line.find(code); at != std::string::npos; at = line.find(code))
        line.erase(at, 3);
    }
    // Only the backslash goes, so \-\-help becomes --help.
    for (auto at = line.find("\\-"); at != std::string::npos; at = line.find("\\-"))
      line.erase(at, 1);
    text += (text.empty() ? "" : " ") + line;
  }
  return text;
}

TEST(RunOptions, HelpAndVersionPrintAndEndTheProgramWithSuccess) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(parse_run_options(Args{"--help"})->help);
  EXPECT_TRUE(parse_run_options(Args{"--version"})->version);
  auto [help, help_status] = run_program("--help");
  EXPECT_EQ(help_status, 0);
  EXPECT_TRUE(help.starts_with(fmt::format("usage: {}\n", kUsageLine))) << help;
  for (const char* option : {"--backend", "--automation", "--help", "--version"}) {
    // The line break and two spaces in front, and the space behind, make this match the option's
    // own line in the help and not its mention in the usage line.
    EXPECT_NE(help.find(fmt::format("\n  {} ", option)), std::string::npos) << option;
  }
  auto [version, version_status] = run_program("--version");
  EXPECT_EQ(version_status, 0);
  EXPECT_EQ(version, fmt::format("Quelvo {}\n", kAppVersion));
  // A wrong option still fails, with the same usage line.
  EXPECT_EQ(run_program("--verbose").second, 2);
  // Ties the man page to the usage line: a change to one needs the same change to the other.
  EXPECT_EQ(man_page_synopsis(), kUsageLine);
}

// The environment belongs to the whole process, so each test starts with both variables unset and
// the earlier values are put back afterwards. A nullopt marks a variable that was unset, which is
// not the same as an empty one.
class BackendChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QUELVO_BACKEND", "DISPLAY"}) {
      // The value is copied into saved_ before unsetenv, which may leave the pointer from getenv
      // invalid.
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(BackendChoice, ExplicitChoicesWinAndAutoNeedsADisplayAndTheBuiltInBackend) {
  // This binary has no GTK backend registered: auto always runs headless here.
  ::setenv("DISPLAY", ":5", 1);
  // This check must come before register_backend: the display is set, and only the lack of a
  // "linux" backend makes auto choose "virtual".
  EXPECT_EQ(platform::choose_backend("auto"), "virtual");
  // The factory returns an error, yet "linux" can still be chosen, since choose_backend just picks
  // a name. The error appears once create runs the factory.
  platform::register_backend("linux", [] {
    return Result<std::shared_ptr<platform::Platform>>(fail("no display in this test"));
  });
  EXPECT_EQ(platform::choose_backend("auto"), "linux");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(platform::choose_backend("auto"), "virtual");
  ::setenv("DISPLAY", "", 1);
  // An empty DISPLAY counts as no display.
  EXPECT_EQ(platform::choose_backend("auto"), "virtual");
  ::setenv("DISPLAY", ":5", 1);
  ::setenv("QUELVO_BACKEND", "virtual", 1);
  EXPECT_EQ(platform::choose_backend(std::nullopt), "virtual");
  EXPECT_EQ(platform::choose_backend("linux"), "linux");  // the option beats the variable
  ::setenv("QUELVO_BACKEND", "auto", 1);
  // The variable's "auto" goes through the same choice as the option's: a display is set and
  // "linux" is registered.
  EXPECT_EQ(platform::choose_backend(std::nullopt), "linux");
  EXPECT_EQ(platform::create("linux").error(), "no display in this test");
  EXPECT_EQ(platform::create("gtk").error(),
            "unknown platform backend \"gtk\" (use virtual, linux or auto)");
}

}  // namespace
}  // namespace quelvo
