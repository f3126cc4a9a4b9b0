#pragma once
// The workspace: the frontmost application, activating an application, the screens and the
// mouse. Read-only queries may be made from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace quelvo::platform {

struct RunningApp {
  std::optional<std::string> name;       // the localized name, none when it has none
  std::optional<std::string> bundle_id;  // none when it has none
  std::int32_t pid = 0;
};

// A rectangle in the workspace's screen coordinates: origin at the bottom-left corner of the
// first screen, y growing upwards.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Screen {
  Rect frame;
  Rect visible_frame;  // without the menu bar and the dock
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  std::optional<RunningApp> frontmost_application() { return frontmost_application_impl(); }
  // Activates the first running instance of the application with all of its windows; false when
  // none runs. Main thread only.
  bool activate_application(std::string_view bundle_id);
  // Every screen, the primary one first; none when the screen list is unavailable.
  std::optional<std::vector<Screen>> screens() { return screens_impl(); }
  // The screen with the keyboard focus; none when unknown.
  std::optional<Screen> main_screen() { return main_screen_impl(); }
  // The mouse in the screen coordinates above; none when unknown.
  std::optional<Position> mouse_location() { return mouse_location_impl(); }

 protected:
  virtual std::optional<RunningApp> frontmost_application_impl() = 0;
  virtual bool activate_application_impl(std::string_view bundle_id) = 0;
  virtual std::optional<std::vector<Screen>> screens_impl() = 0;
  virtual std::optional<Screen> main_screen_impl() = 0;
  virtual std::optional<Position> mouse_location_impl() = 0;
};

}  // namespace quelvo::platform
