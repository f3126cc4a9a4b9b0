// Which addresses count as the application's own pages: exact origins, never prefixes.
#include <gtest/gtest.h>

#include "platform/page_bridge.h"

namespace quelvo::platform {
namespace {

TEST(PageOrigin, OwnPagesAreMatchedByExactOrigin) {
  const std::optional<std::string> dev = "http://localhost:1420";
  struct Row {
    const char* url;
    bool release;  // own page of a release build (no development server)
    bool development;
  };
  for (const Row& row : {
           Row{"quelvo://app/index.html", true, true},
           Row{"quelvo://app/", true, true},
           Row{"quelvo://app", true, true},
           Row{"quelvo://app?x=1", true, true},
           Row{"quelvo://app.evil/index.html", false, false},
           Row{"quelvo://apps/index.html", false, false},
           Row{"quelvo://app:1/index.html", false, false},
           Row{"quelvo://evil@app/", true, true},
           Row{"quelvo://app@evil/", false, false},
           Row{"quelvo:/app/index.html", false, false},
           Row{"http://localhost:1420/", false, true},
           Row{"http://localhost:1420/index.html?x#y", false, true},
           Row{"HTTP://LocalHost:1420/", false, true},
           Row{"http://localhost:1420", false, true},
           Row{"http://localhost:14200/", false, false},
           Row{"http://localhost:142/", false, false},
           Row{"http://localhost:1420.evil.test/", false, false},
           Row{"http://localhost:1420@evil.test/", false, false},
           Row{"http://evil.test/http://localhost:1420/", false, false},
           Row{"http://localhost/", false, false},
           Row{"https://localhost:1420/", false, false},
           Row{"ws://localhost:1420/", false, false},
           Row{"http://localhost:1420\\@evil.test/", false, true},
           Row{"http://127.0.0.1:1420/", false, false},
           Row{"file:///tmp/index.html", false, false},
           Row{"about:blank", false, false},
           Row{"data:text/html,hi", false, false},
           Row{"", false, false},
       }) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(is_own_page(row.url, std::nullopt), row.release);
    EXPECT_EQ(is_own_page(row.url, dev), row.development);
  }
  // An empty development server counts as none.
  EXPECT_FALSE(is_own_page("http://localhost:1420/", std::string()));
}

TEST(PageOrigin, OriginsTakeTheDefaultPortAndRefuseMalformedAuthorities) {
  EXPECT_TRUE(same_origin("http://localhost:1420/", "http://localhost:1420/dist/"));
  EXPECT_TRUE(same_origin("http://localhost/", "http://localhost:80/"));
  EXPECT_TRUE(same_origin("https://h/", "https://h:443/"));
  EXPECT_FALSE(same_origin("http://h/", "https://h/"));
  EXPECT_TRUE(same_origin("http://[::1]:1420/", "http://[::1]:1420/x"));
  EXPECT_FALSE(same_origin("http://[::1]:1420/", "http://[::1]:1421/"));
  for (const char* bad : {"http://localhost:99999/", "http://localhost:14x/", "http://:1420/",
                          "http://[::1/", "http://[::1]x/", "1http://h/", "://h/", "h"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(url_origin(bad), std::nullopt);
    EXPECT_FALSE(same_origin(bad, bad));
  }
}

}  // namespace
}  // namespace quelvo::platform
