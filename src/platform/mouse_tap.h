#pragma once
// The global mouse tap: sees every left-button press and release anywhere on the screen before
// the application under the pointer does, and decides per event whether it passes on or is
// swallowed. The overlay panels use it to catch clicks on their buttons while they let every
// other click through.
#include <cstdint>
#include <expected>
#include <functional>

#include "platform/input.h"
#include "platform/shell.h"

namespace quelvo::platform {

// Event types as the tap reports them; the disabled notices are those of input.h.
inline constexpr std::uint32_t kEventLeftMouseDown = 1;
inline constexpr std::uint32_t kEventLeftMouseUp = 2;

struct MouseEvent {
  std::uint32_t type = kEventLeftMouseDown;
  Position location;  // global display coordinates (points, top-left origin)
};

using MouseTapCallback = std::function<TapVerdict(const MouseEvent&)>;

class MouseTap {
 public:
  virtual ~MouseTap() = default;
  // Creates the tap and runs it on the calling thread. `installed` runs once the tap is enabled.
  // Returns when the tap ends (stop, or the system ended it), or at once with the reason it
  // could not be set up.
  std::expected<void, TapFailure> run(MouseTapCallback callback, std::function<void()> installed) {
    return run_impl(std::move(callback), std::move(installed));
  }
  // Switches the running tap on again after the system switched it off.
  void enable() { enable_impl(); }
  // Ends the running tap (any thread); run() then returns.
  void stop() { stop_impl(); }
  // Whether a swallowed event is kept from the application under the pointer. A tap that only
  // observes (X11's raw input events) lets it through whatever the verdict.
  bool swallows() const { return swallows_impl(); }

 protected:
  virtual std::expected<void, TapFailure> run_impl(MouseTapCallback callback,
                                                   std::function<void()> installed) = 0;
  virtual void enable_impl() = 0;
  virtual void stop_impl() = 0;
  virtual bool swallows_impl() const { return true; }
};

}  // namespace quelvo::platform
