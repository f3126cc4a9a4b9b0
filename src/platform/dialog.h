#pragma once
// Native message dialogs. The pages are given the dialog operations, but the program opens none
// of its own today.
#include <string_view>

#include "util/expected.h"

namespace quelvo::platform {

class Dialog {
 public:
  virtual ~Dialog() = default;
  // Shows a message with a title and one button that closes it; returns once it is shown.
  Status message(std::string_view title, std::string_view text) {
    if (title.empty() && text.empty()) return fail("a message dialog needs a title or a text");
    return message_impl(title, text);
  }

 protected:
  virtual Status message_impl(std::string_view title, std::string_view text) = 0;
};

}  // namespace quelvo::platform
