// The window permissions of the application: the settings window gets exactly the operations
// its page uses, the overlay pages and other windows none, pages from elsewhere nothing, and the
// opener's URL scope.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/app_config.h"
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
        "clipboard|clear", "clipboard|write_text", "event|emit", "Window|show", "window|show "}) {
    for (const char* window : {"main", "overlay", "result-overlay"}) {
      EXPECT_FALSE(caps.check(op, window, true)) << op << " from " << window;
    }
  }
}

TEST(Capabilities, TheOpenerScopeAllowsMailTelephoneAndWebAddresses) {
  auto caps = window_capabilities();
  for (const char* url : {"https://quelvo.app/feedback", "http://localhost:1420/",
                          "mailto:someone@example.com", "tel:+123"}) {
    EXPECT_TRUE(caps.check_url(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://example.com", "javascript:alert(1)",
                          " https://x", "HTTPS://x", ""}) {
    EXPECT_EQ(caps.check_url(url).error(), fmt::format("Not allowed to open url {}", url)) << url;
  }
}

TEST(Capabilities, GlobStarsMatchAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"https://*", "https://", true},
      {"https://*", "https:/", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*", "", true},
      {"a*", "ba", false},
      {"*c", "abcabc", true},
      {"a**b", "ab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
}

}  // namespace
}  // namespace quelvo
