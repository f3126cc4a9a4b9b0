#pragma once
// Floating panels: turning a webview window into a non-activating panel, its panel settings, the
// native window attributes that keep it non-activating, and ordering it front without
// activating the program. Main thread only.
#include <cstdint>
#include <string_view>

#include "util/expected.h"

namespace quelvo::platform {

// The settings of a converted panel.
struct PanelConfig {
  std::uint64_t style_mask = 0;
  bool floating = false;
  std::int64_t level = 0;
  std::uint64_t collection_behavior = 0;
  bool hides_on_deactivate = true;
  bool becomes_key_only_if_needed = false;
  bool works_when_modal = false;
};

// The native window's attributes.
struct NativeWindowState {
  std::uint64_t style_mask = 0;
  std::uint64_t collection_behavior = 0;
  bool hides_on_deactivate = true;
  bool excluded_from_windows_menu = false;
  std::int64_t level = 0;
};

class Panel {
 public:
  virtual ~Panel() = default;
  // Whether the window of that label has been converted to a panel.
  bool is_panel(std::string_view label) { return !label.empty() && is_panel_impl(label); }
  // Converts the window to the panel class (registering it under its label).
  Status promote(std::string_view label);
  Status configure(std::string_view label, const PanelConfig& config);
  // The native window behind a webview window; an error when there is none.
  Result<NativeWindowState> native_window(std::string_view label);
  Status set_native_window(std::string_view label, const NativeWindowState& state);
  Status order_front_regardless(std::string_view label);

 protected:
  virtual bool is_panel_impl(std::string_view label) = 0;
  virtual Status promote_impl(std::string_view label) = 0;
  virtual Status configure_impl(std::string_view label, const PanelConfig& config) = 0;
  virtual Result<NativeWindowState> native_window_impl(std::string_view label) = 0;
  virtual Status set_native_window_impl(std::string_view label, const NativeWindowState& state) = 0;
  virtual Status order_front_regardless_impl(std::string_view label) = 0;
};

}  // namespace quelvo::platform
