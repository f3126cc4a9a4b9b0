// The main window's navigation policy on the real GTK shell, in process on a throw-away desktop:
// a page's own navigation to anything but the application's pages is refused (and logged) and
// the page stays; a navigation between the application's own pages goes ahead.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/overlay_desktop.h"
#include "log/log.h"

namespace quelvo {
namespace {

using testing::stop;
using testing::wait_until;

// The log lines of the run, from any thread.
class LogLines {
 public:
  LogLines() {
    log::set_observer([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  ~LogLines() { log::set_observer(nullptr); }
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(NavigationPolicy, TheMainWindowRefusesEveryPageButTheApplicationsOwnAndItsPageStays) {
  LogLines log_lines;
  testing::OverlayDesktop desktop({});
  ASSERT_EQ(desktop.error, "");
  struct Case {
    const char* how;  // the page's script, with {} for the address
    const char* uri;
  };
  const Case refused[] = {
      {"location.href = '{}'", "https://example.invalid/elsewhere.html"},
      {"location.href = '{}'", "quelvo://app.evil/index.html"},
      {"(() => {{ const a = document.createElement('a'); a.href = '{}';"
       " document.body.append(a); a.click(); }})()",
       "http://link.invalid/page.html"},
  };
  auto failures = desktop.run({}, [&](std::vector<std::string>& failures) {
    auto href = [&] {
      auto h = desktop.ask("main", "href", "location.href");
      return h && h->is_string() ? h->get<std::string>() : std::string();
    };
    wait_until("the probe page to render", [&] {
      auto t = desktop.ask("main", "text", "document.body.innerText");
      return t && t->is_string() && t->get<std::string>().find("probe") != std::string::npos;
    });
    const std::string own = href();
    for (const auto& c : refused) {
      (void)desktop.shell().eval("main", fmt::format(fmt::runtime(c.how), c.uri));
      wait_until(fmt::format("the refusal of {}", c.uri), [&] {
        return log_lines.contains(fmt::format("Window \"main\" refused to navigate to {}", c.uri));
      });
      // The page that asked is still there and answers.
      if (href() != own) failures.push_back(fmt::format("{} replaced the page: {}", c.uri, href()));
    }
    // The application's own pages stay reachable.
    const std::string again = "quelvo://app/index.html?again";
    (void)desktop.shell().eval("main", fmt::format("location.href = '{}'", again));
    wait_until("the navigation to the own page", [&] { return href() == again; });
    if (log_lines.contains(fmt::format("refused to navigate to {}", again))) {
      failures.push_back("the own page was refused");
    }
  });
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace quelvo
