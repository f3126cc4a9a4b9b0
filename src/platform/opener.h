#pragma once
// Opening an address with the user's default handler (browser, mail program, dialler). Only
// addresses inside the opener's scope are handed to the backend; any other is refused.
#include <array>
#include <string_view>

#include "util/expected.h"

namespace quelvo::platform {

// The allow list of the opener's scope; "*" matches any run of characters.
inline constexpr std::array<std::string_view, 4> kOpenerScope = {"mailto:*", "tel:*", "http://*",
                                                                 "https://*"};

// Whether `text` matches `pattern`, where "*" matches any run of characters (also none) and
// every other character only itself.
bool glob_match(std::string_view pattern, std::string_view text);

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the URL when it matches a pattern of the scope; otherwise fails with "Not allowed to
  // open url {url}" and nothing is started. A URL with a control character is refused too (no
  // address carries one; a line break would reach the handler as a second line).
  Status open_url(std::string_view url);

 protected:
  virtual Status open_url_impl(std::string_view url) = 0;
};

}  // namespace quelvo::platform
