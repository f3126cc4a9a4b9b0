#pragma once
// System-wide shortcuts: a text registered with a callback that gets each press and release on
// the main thread. Which texts are accepted is the backend's business; a rejected text only
// makes the registration fail.
#include <functional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace quelvo::platform {

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const std::string& shortcut, ShortcutState state)>;

class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;
  Status register_shortcut(std::string_view text, ShortcutHandler handler);
  Status unregister(std::string_view text) { return unregister_impl(text); }

 protected:
  virtual Status register_impl(std::string_view text, ShortcutHandler handler) = 0;
  virtual Status unregister_impl(std::string_view text) = 0;
};

}  // namespace quelvo::platform
