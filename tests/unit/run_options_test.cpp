// The command line and the choice of the platform backend.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/run.h"
#include "platform/platform.h"

namespace quelvo {
namespace {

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

class BackendChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QUELVO_BACKEND", "DISPLAY"}) {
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
  EXPECT_EQ(platform::choose_backend("auto"), "virtual");
  platform::register_backend("linux", [] {
    return Result<std::shared_ptr<platform::Platform>>(fail("no display in this test"));
  });
  EXPECT_EQ(platform::choose_backend("auto"), "linux");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(platform::choose_backend("auto"), "virtual");
  ::setenv("DISPLAY", "", 1);
  EXPECT_EQ(platform::choose_backend("auto"), "virtual");
  ::setenv("DISPLAY", ":5", 1);
  ::setenv("QUELVO_BACKEND", "virtual", 1);
  EXPECT_EQ(platform::choose_backend(std::nullopt), "virtual");
  EXPECT_EQ(platform::choose_backend("linux"), "linux");  // the option beats the variable
  ::setenv("QUELVO_BACKEND", "auto", 1);
  EXPECT_EQ(platform::choose_backend(std::nullopt), "linux");
  EXPECT_EQ(platform::create("linux").error(), "no display in this test");
  EXPECT_EQ(platform::create("gtk").error(),
            "unknown platform backend \"gtk\" (use virtual, linux or auto)");
}

}  // namespace
}  // namespace quelvo
