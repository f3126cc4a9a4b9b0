#pragma once
// The status overlay: its window and placement on the screen under the mouse, the state it shows
// ("recording", "thinking", "notice", "no-model", "hidden") and the script protocol with its
// page, and the application that was in front before it showed.
//
// State lives in process-wide statics, each an atomic or behind a mutex of its own that is held
// for one read, take or store only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace quelvo::overlay {

inline constexpr std::string_view kTarget = "quelvo_app_lib::overlay";
inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kResultLabel = "result-overlay";

inline constexpr double kOverlayWidth = 214;
inline constexpr double kNoModelWidth = 344;
inline constexpr double kOverlayHeight = 72;
inline constexpr double kResultWidth = 420;
inline constexpr double kResultHeight = 48;
// The longest a show waits for its page to confirm the paint of the state.
inline constexpr util::Duration kOverlayPaintWait = std::chrono::seconds(1);
// The window is at most the work area of its screen less this on both sides.
inline constexpr double kScreenMargin = 24;

// Panel settings: the non-activating style bit alone, one level above pop-up menus, on every
// space and beside full-screen applications, out of the window cycle.
inline constexpr std::uint64_t kNonActivatingPanelStyle = 0x80;
inline constexpr std::int64_t kOverlayLevel = 102;
inline constexpr std::uint64_t kPanelCollectionBehavior = 0x149;
inline constexpr std::uint64_t kClearedCollectionBits = 0x703FD;
inline constexpr std::uint64_t kSetCollectionBits = 0x40149;

using PlatformRef = std::shared_ptr<platform::Platform>;
using PendingState = std::pair<std::string, std::optional<std::string>>;

struct ButtonMetrics {
  double left = 0, top = 0, width = 0, height = 0, scale_factor = 1;
  bool visible = false;
};

inline std::atomic<bool> OVERLAY_READY{false};
inline util::Mutex<std::optional<PendingState>> PENDING_OVERLAY_STATE;
inline std::atomic<std::uint64_t> OVERLAY_PAINT_TOKEN_COUNTER{0};
inline std::atomic<std::uint64_t> LAST_PAINTED_OVERLAY_TOKEN{0};
// How many paint waits of the status overlay ended by their bound instead of the page's
// confirmation: a page that draws as it should leaves it unchanged.
inline std::atomic<std::uint64_t> OVERLAY_PAINT_WAITS_RUN_OUT{0};
// The page of the current "overlay" window has drawn once off the screen: its first show needs
// no longer than the later ones.
inline std::atomic<bool> OVERLAY_WARMED_UP{false};
inline std::atomic<std::uint64_t> OVERLAY_TRANSIENT_TOKEN{0};
inline std::atomic<bool> OVERLAY_DISMISSIBLE{false};
inline std::atomic<bool> HOVER_POLLING_ACTIVE{false};
inline std::atomic<bool> CLOSE_BUTTON_ARMED{false};
inline std::atomic<bool> OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE{false};
inline util::Mutex<std::optional<platform::Position>> OVERLAY_SHOW_MOUSE_POS;
inline util::Mutex<std::optional<platform::Position>> LAST_OVERLAY_TARGET_POS;
inline util::Mutex<ButtonMetrics> OVERLAY_CLOSE_BUTTON_METRICS;
inline util::Mutex<std::optional<std::string>> LAST_FRONTMOST_APP_BUNDLE_ID;

// The visible frame of the screen under the mouse, as (x, top, width, height) with the origin at
// the top-left corner of the first screen.
std::optional<platform::Rect> get_mouse_screen(platform::Platform& p);
// Top-left position for a panel of that width: centred near the bottom of the mouse's screen.
platform::Position calc_overlay_position(platform::Platform& p, double width);

// A hidden, undecorated, transparent, always-on-top window that takes no focus: the form of both
// floating panels.
platform::WindowDesc floating_panel_desc(std::string label, std::string url, std::string title,
                                         platform::Size size, platform::Position position);

// The pointer in physical pixels: its location in points times the primary monitor's scale
// factor (1 without a monitor); none when the location is unknown.
std::optional<platform::Position> pointer_in_pixels(platform::Platform& p);

// Creates the hidden status overlay unless a window "overlay" exists.
void ensure_overlay_window(const PlatformRef& p);
// Moves the visible overlay to the mouse's screen when its target position changed.
void sync_overlay_to_mouse_screen(platform::Platform& p);

// Posted to the main thread; the callers never wait.
void ensure_macos_overlay_panel(const PlatformRef& p, std::string_view label);
void configure_non_activating_overlay_window(const PlatformRef& p, std::string_view label);
void show_overlay_window_without_activation(const PlatformRef& p, std::string_view label);
// Main thread only.
void apply_macos_overlay_panel_config(platform::Platform& p, std::string_view label);
void apply_native_fixups(platform::Platform& p, std::string_view label);

// The one entry point for changing the overlay state; any thread.
void set_overlay_state_with_label_internal(const PlatformRef& p, std::string_view state,
                                           const std::optional<std::string>& label);
// Shows a state and hides it after `duration` unless the overlay changed meanwhile.
void show_transient_overlay_state(const PlatformRef& p, std::string_view state,
                                  const std::optional<std::string>& label, util::Duration duration);
// Showing the hidden window waits until the page confirms the paint of the state, at most
// kOverlayPaintWait on the clock, without holding the calling thread: the window is sized, placed
// and shown on the main thread when the confirmation arrives or the time is up, unless a later
// state came first.
void apply_overlay_state(const PlatformRef& p, std::string_view state,
                         const std::optional<std::string>& label);

// The text as a JSON string literal, which is also a script string literal: quotes,
// backslashes, control characters and the two line separators U+2028 and U+2029 escaped, bytes
// that are not UTF-8 replaced by U+FFFD, every other character unchanged.
std::string js_string_literal(std::string_view text);

// The overlay page's commands.
void overlay_ready(const PlatformRef& p);
void overlay_state_painted(std::uint64_t token);
// The page drew its pills off the screen after it loaded (the warm-up that overlay_ready starts).
void overlay_warmed_up();

// The application to return to when a panel is dismissed.
void remember_previous_frontmost_app();
void restore_previous_frontmost_app(const PlatformRef& p);

}  // namespace quelvo::overlay
