// The window permissions of the application: the settings window gets exactly the operations
// its page uses, the overlay pages and other windows none, pages from elsewhere nothing.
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

}  // namespace
}  // namespace quelvo
