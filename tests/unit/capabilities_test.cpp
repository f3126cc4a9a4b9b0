// The window permissions of the application: the settings window gets exactly the operations
// its page uses, the result panel the clipboard's write alone, the status overlay and other
// windows none, pages from elsewhere nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_config.h"
#include "platform/assets.h"
#include "platform/capabilities.h"

namespace quelvo {
namespace {

// The grants written out here rather than taken from the code under test: an operation the
// page needs that is dropped from the list fails this test, and so does one that is added.
const char* const kSettingsWindowGrants[] = {
    "window|show",
    "window|start_dragging",
    "window|toggle_maximize",
    "window|set_buttons_dimmed",
    "event|listen",
    "event|unlisten",
    "app|name",
    "app|version",
    "app|identifier",
    "clipboard|write_text",
    "opener|open_url",
    "process|restart",
    "updater|check",
    "updater|download_and_install",
    "permissions|check_accessibility",
    "permissions|request_accessibility",
    "permissions|check_microphone",
    "permissions|request_microphone",
};

TEST(Capabilities, OnlyTheSettingsWindowGetsItsPagesOperations) {
  const auto operations = main_window_operations();
  std::vector<std::string> listed(operations.begin(), operations.end());
  std::vector<std::string> expected(std::begin(kSettingsWindowGrants),
                                    std::end(kSettingsWindowGrants));
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  auto caps = window_capabilities();
  for (const char* op : kSettingsWindowGrants) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(caps.check(op, "main", true));
    // The result panel's one grant: its Copy writes the clipboard through the shell.
    const bool result_panel = std::string_view(op) == "clipboard|write_text";
    EXPECT_EQ(static_cast<bool>(caps.check(op, "result-overlay", true)), result_panel);
    for (const char* window : {"overlay", "other"}) {
      EXPECT_EQ(caps.check(op, window, true).error(),
                fmt::format("Command {} not allowed by ACL", op));
    }
    // A page the application does not serve itself gets nothing, whatever its window.
    for (const char* window : {"main", "result-overlay"}) {
      EXPECT_EQ(caps.check(op, window, false).error(),
                fmt::format("Command {} not allowed by ACL", op));
    }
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
