#pragma once
// The native Fn and modifier listener: an event tap that tracks which side of each modifier pair
// and whether fn is down, swallows fn and the modifier changes made while fn is held, and reports
// each change over a bounded channel to a consumer thread that runs the handler.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/input.h"

namespace quelvo::fn_key {

inline constexpr std::string_view kTarget = "quelvo_app_lib::fn_key";
inline constexpr std::size_t kChannelCapacity = 64;

enum class HotkeyEventKind : std::uint8_t { FnDown = 0, FnUp = 1, ModifiersChanged = 2 };

struct HotkeyEvent {
  bool left_shift = false;
  bool right_shift = false;
  bool left_control = false;
  bool right_control = false;
  bool left_alt = false;
  bool right_alt = false;
  bool left_command = false;
  bool right_command = false;
  bool fn_down = false;
  HotkeyEventKind kind = HotkeyEventKind::ModifiersChanged;

  bool operator==(const HotkeyEvent&) const = default;
};

// Key codes of the modifier keys.
inline constexpr std::int64_t kKeyRightCommand = 54, kKeyLeftCommand = 55, kKeyLeftShift = 56,
                              kKeyCapsLock = 57, kKeyLeftOption = 58, kKeyLeftControl = 59,
                              kKeyRightShift = 60, kKeyRightOption = 61, kKeyRightControl = 62,
                              kKeyFn = 63;

// The cells of one tap, shared between its callback invocations.
struct TapState {
  std::atomic<std::uint16_t> modifier_bits{0};  // bit 0..7 the eight keys, 8 caps lock, 9 fn
  std::atomic<bool> fn_held{false};
  std::atomic<bool> fn_reported{false};
};

// What the tap does with one event: pass or swallow, and zero to two reports to send in order.
struct TapDecision {
  platform::TapVerdict verdict = platform::TapVerdict::Pass;
  std::array<HotkeyEvent, 2> reports{};
  int report_count = 0;
};

// The tap's decision for one event. Only atomic loads and stores on the cells; never waits.
TapDecision tap_callback(TapState& state, const platform::TapEvent& event, bool capture);

using Handler = std::function<void(const HotkeyEvent&)>;

// Starts the listener unless it runs already: the tap thread with the platform's modifier tap,
// and the consumer thread that calls `handler` for every report, in order. `running` is set
// from the start until the tap thread ends. While `enabled` is clear (the program is switched
// off) every event passes on to the system, in capture mode too; the reports still go to the
// handler, which ignores them then (except for the shortcut recorder).
void start_fn_key_listener(std::shared_ptr<platform::Input> input,
                           std::shared_ptr<platform::Accessibility> accessibility, Handler handler,
                           std::shared_ptr<std::atomic<bool>> capture,
                           std::shared_ptr<std::atomic<bool>> enabled,
                           std::shared_ptr<std::atomic<bool>> running);

// Blocks until the consumer has handled every report that a tap has sent so far; false when
// `timeout` passes first. Tests use it before they assert that a key changed nothing.
bool wait_until_reports_handled(std::chrono::milliseconds timeout);

}  // namespace quelvo::fn_key
