#pragma once
// The result panel: a text that could not be inserted, shown in the non-activating window
// "result-overlay" with a copy button and a close button, following the mouse from screen to
// screen until the user copies the text or closes the panel.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "overlay/overlay.h"
#include "overlay/result_state.h"

namespace quelvo::overlay {

inline std::atomic<bool> RESULT_OVERLAY_READY{false};
inline util::Mutex<std::optional<std::string>> PENDING_RESULT_TEXT;
inline util::Mutex<std::optional<std::string>> CURRENT_RESULT_TEXT;
inline std::atomic<bool> RESULT_POSITION_POLLING_ACTIVE{false};
inline util::Mutex<std::optional<platform::Position>> LAST_RESULT_OVERLAY_TARGET_POS;
inline util::Mutex<ButtonMetrics> RESULT_CLOSE_BUTTON_METRICS;
inline util::Mutex<ButtonMetrics> RESULT_COPY_BUTTON_METRICS;

// Source of the result page's paint tokens, and the highest one it confirmed.
inline std::atomic<std::uint64_t> RESULT_PAINT_TOKEN_COUNTER{0};
inline std::atomic<std::uint64_t> LAST_PAINTED_RESULT_TOKEN{0};

inline constexpr auto kResultPollInterval = std::chrono::milliseconds(30);
inline constexpr auto kCopyConfirmation = std::chrono::milliseconds(600);

// Creates the window "result-overlay" unless it exists. When that fails, the waiting text is
// kept as the current result text (so it is not lost) and the error is logged.
Status ensure_result_overlay_window(const PlatformRef& p);
// Shows the waiting text once the result page has reported ready.
void show_pending_result_overlay_if_ready(const PlatformRef& p);
// The page's ready report.
void result_overlay_ready(const PlatformRef& p);
// The page's confirmation that it painted the show with this token: the window comes onto the
// screen then (or when kOverlayPaintWait has passed on the clock, for a page that never confirms).
void result_overlay_state_painted(const PlatformRef& p, std::uint64_t token);
void sync_result_overlay_to_mouse_screen(platform::Platform& p);
// Copies the shown text to the clipboard and, on success, dismisses the panel 600 ms later
// (a posted task; the caller does not wait).
void copy_current_result_text(const PlatformRef& p);
// Takes the panel away; a second call does nothing.
void dismiss_result_overlay(const PlatformRef& p);

}  // namespace quelvo::overlay
