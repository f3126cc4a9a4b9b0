#pragma once
// The panels' buttons without taking the user's clicks: both panels normally let every click
// through, and a press on one of their buttons is caught by the global mouse tap, which hands
// the button's target to a receiver thread. While no tap runs, the panels take mouse events
// themselves (the status overlay while the pointer is on it, the result panel while it shows),
// so their pages' own buttons work. The hover loop shows the status overlay's close button once
// the pointer has moved and rests on the overlay.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "overlay/overlay.h"
#include "util/channel.h"

namespace quelvo::overlay {

enum class OverlayCloseTarget { OverlayClose = 0, ResultClose = 1, ResultCopy = 2 };

inline constexpr auto kHoverInterval = std::chrono::milliseconds(30);
// The pointer must move more than this (physical pixels, in x or y) before the close button may
// appear.
inline constexpr double kArmDistance = 2;
// Result-panel buttons catch presses this far (CSS pixels) outside their rectangles.
inline constexpr double kResultButtonMargin = 6;
inline constexpr std::size_t kClickChannelCapacity = 8;
// A tap that failed or ended is set up again after this long.
inline constexpr auto kClickTapRetry = std::chrono::seconds(1);

inline std::atomic<bool> OVERLAY_CLOSE_CLICK_SUPPRESS_MOUSE_UP{false};

using ClickChannel = util::BoundedChannel<OverlayCloseTarget>;

// The metrics commands' body: the record as the page measured it, with a scale factor that is
// not a positive finite number stored as 1.
void store_button_metrics(util::Mutex<ButtonMetrics>& slot, ButtonMetrics metrics);

// The pill of a panel's page as the page measured it (CSS pixels of its viewport, with its
// corner radius): what the panel's window shows.
struct PillMetrics {
  double left = 0, top = 0, width = 0, height = 0, radius = 0, scale_factor = 1;
};
inline util::Mutex<PillMetrics> OVERLAY_PILL_METRICS;
inline util::Mutex<PillMetrics> RESULT_PILL_METRICS;

// The pill commands' body: stores the record (a scale factor that is not a positive finite
// number as 1) and shapes the panel's window to it.
void store_pill_metrics(platform::Platform& p, util::Mutex<PillMetrics>& slot, PillMetrics pill);
// While set, the status overlay shows nothing at all (an empty shape): it came onto the screen
// before its page confirmed the paint of its state, and shows once the confirmation arrives.
inline std::atomic<bool> OVERLAY_SHAPE_HELD{false};
// The same for the result panel.
inline std::atomic<bool> RESULT_SHAPE_HELD{false};
// Each panel's window shows exactly what its page draws: the status overlay its pill and, while
// it shows, its close button; the result panel its pill. Nothing shows before the page has
// reported its pill.
void update_overlay_shape(platform::Platform& p);
void update_result_shape(platform::Platform& p);
// The width of the status overlay's pill as its page last reported it, in logical pixels of its
// window; none before the page has reported a pill.
std::optional<double> overlay_pill_width(platform::Platform& p);
// Logical pixels of the status overlay's window per CSS pixel of its page, by the scale its page
// last reported.
double overlay_window_pixels_per_page_pixel(platform::Platform& p);

// While a running tap only observes presses (they also reach the window below), a panel takes
// the clicks on its visible buttons itself: its input region covers exactly those buttons while
// they show, and is empty otherwise. The result panel's buttons show while it does; the status
// overlay's close button while the hover loop shows it and the overlay is dismissible.
void update_result_input_region(platform::Platform& p);
void update_overlay_input_region(platform::Platform& p, bool close_button_shown);

// Starts the hover loop on the clock service unless it runs (the caller has just set
// HOVER_POLLING_ACTIVE; `was_active` is its value before).
void start_hover_polling(const PlatformRef& p, bool was_active);
bool check_mouse_over_overlay(platform::Platform& p);
bool mouse_moved_since_overlay_show(platform::Platform& p);
// Hit tests, x and y in physical pixels.
bool should_capture_overlay_close_click(platform::Platform& p, double x, double y);
bool should_capture_result_overlay_button_click(platform::Platform& p, double x, double y,
                                                util::Mutex<ButtonMetrics>& metrics);
// The tap's verdict for one event; a captured press sends its target without waiting.
platform::TapVerdict handle_click_event(platform::Platform& p, const platform::MouseEvent& event,
                                        ClickChannel& channel);

// The tap and its receiver. The tap thread sets the tap up again whenever it fails or ends,
// after kClickTapRetry on the clock service; in between, OVERLAY_CLOSE_CLICK_LISTENER_ACTIVE is
// clear and the result panel takes mouse events. `dismiss_overlay` cancels what the status
// overlay shows (the receiver calls it for a close click while the overlay is dismissible).
class ClickListener {
 public:
  ClickListener(PlatformRef p, std::function<void()> dismiss_overlay);
  // Ends the tap and the receiver and waits for both threads.
  ~ClickListener();
  ClickListener(const ClickListener&) = delete;
  ClickListener& operator=(const ClickListener&) = delete;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Installs the process's one listener (later calls do nothing); the setup step calls it once the
// status overlay exists.
void ensure_overlay_close_click_listener(const PlatformRef& p,
                                         std::function<void()> dismiss_overlay);

}  // namespace quelvo::overlay
