// The window permissions of the application: the settings window gets exactly the operations
// its page uses, the overlay pages and other windows none, pages from elsewhere nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/app_config.h"
#include "platform/assets.h"
#include "platform/capabilities.h"

namespace quelvo {
namespace {

TEST(Capabilities, OnlyTheSettingsWindowGetsItsPagesOperations) {
  auto caps = window_capabilities();
  for (auto op : main_window_operations()) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(caps.check(op, "main", true));
    for (const char* window : {"overlay", "result-overlay", "other"}) {
      EXPECT_EQ(caps.check(op, window, true).error(),
                fmt::format("Command {} not allowed by ACL", op));
    }
    // A page the application does not serve itself gets nothing, whatever its window.
    EXPECT_EQ(caps.check(op, "main", false).error(),
              fmt::format("Command {} not allowed by ACL", op));
  }
  for (const char* op :
       {"window|hide", "window|set_size", "window|close", "process|exit", "opener|open_path",
        "clipboard|clear", "clipboard|read_text", "event|emit", "Window|show", "window|show "}) {
    for (const char* window : {"main", "overlay", "result-overlay"}) {
      EXPECT_FALSE(caps.check(op, window, true)) << op << " from " << window;
    }
  }
}

TEST(Capabilities, ThePagesMayConnectToTheAnalyticsHostOnlyWhenTheBuildHasHostAndKey) {
  const std::string key = "phc_" + std::string(44, 'a');
  struct Case {
    std::string host, key;
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {"https://eu.i.example.com", key, {"https://eu.i.example.com"}},
      {"", key, {}},
      {"  ", key, {}},
      {"https://eu.i.example.com", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.key);
    auto origins = analytics_connect_origins(c.host, c.key);
    EXPECT_EQ(origins, c.origins);
    // Without it the pages connect to their own origin alone.
    auto policy = platform::content_security_policy("quelvo://app", {}, origins);
    EXPECT_NE(policy.find(fmt::format("connect-src quelvo://app{};", c.origins.empty() ? "" : " " + c.origins[0])),
              std::string::npos)
        << policy;
  }
}

}  // namespace
}  // namespace quelvo
