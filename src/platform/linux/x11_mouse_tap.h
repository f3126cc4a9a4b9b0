#pragma once
// The global mouse tap on X11: XInput2 raw button events of all master devices on the root
// window, read on the tap's own thread over a display connection of its own (one that is opened
// again when it breaks, like the key listener's), with the pointer position from XQueryPointer.
// Raw events are observed, never taken away from the window under the pointer, so this tap does
// not swallow.
#include <mutex>
#include <string>

#include "platform/linux/x11_connection.h"
#include "platform/mouse_tap.h"

namespace quelvo::platform {

class X11MouseTap final : public MouseTap {
 public:
  // Event locations are given in logical pixels (`scale`: device pixels per logical one).
  // `display`: the display name; empty for $DISPLAY.
  explicit X11MouseTap(x11::DeviceScale scale = {}, std::string display = {});

 protected:
  std::expected<void, TapFailure> run_impl(MouseTapCallback callback,
                                           std::function<void()> installed) override;
  // Raw events cannot be switched off by the server: nothing to switch on again.
  void enable_impl() override {}
  void stop_impl() override;
  bool swallows_impl() const override { return false; }

 private:
  x11::DeviceScale scale_;
  const std::string display_;
  std::mutex mutex_;
  int wake_write_ = -1;  // the running tap's wake-up pipe
  bool stop_requested_ = false;
};

}  // namespace quelvo::platform
