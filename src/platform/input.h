#pragma once
// Keyboard and pointer input: the modifier-key event tap, which sees every change of the modifier
// flags before other applications do and decides per event whether it passes on or is swallowed,
// and the pointer location.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "platform/shell.h"

namespace quelvo::platform {

// Event types as the tap reports them.
inline constexpr std::uint32_t kEventFlagsChanged = 12;
// The system's notices that it switched the tap off (it took too long, or user input).
inline constexpr std::uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr std::uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFFu;

// Bits of the event-flags word that cover the modifier pairs.
inline constexpr std::uint64_t kFlagAlphaShift = 1ull << 16;
inline constexpr std::uint64_t kFlagShift = 1ull << 17;
inline constexpr std::uint64_t kFlagControl = 1ull << 18;
inline constexpr std::uint64_t kFlagAlternate = 1ull << 19;
inline constexpr std::uint64_t kFlagCommand = 1ull << 20;
inline constexpr std::uint64_t kFlagSecondaryFn = 1ull << 23;

// One event seen by the tap.
struct TapEvent {
  std::uint32_t type = kEventFlagsChanged;
  std::int64_t key_code = 0;      // the keyboard key code field
  std::uint64_t flags = 0;        // the event-flags word
  std::int64_t mouse_button = 0;  // the mouse button number field (0 for key events)
};

enum class TapVerdict { Pass, Swallow };
using TapCallback = std::function<TapVerdict(const TapEvent&)>;

enum class TapFailure { CreateTap, RunLoopSource };

class Input {
 public:
  virtual ~Input() = default;

  // Creates the modifier tap (flags-changed events, head of the tap list, active filter) and runs
  // its run loop on the calling thread. `installed` runs once the tap is enabled. Returns when
  // the run loop exits, or at once with the reason the tap could not be set up.
  std::expected<void, TapFailure> run_modifier_tap(TapCallback callback,
                                                   std::function<void()> installed);
  // Switches the running tap on again after the system switched it off.
  void enable_modifier_tap() { enable_modifier_tap_impl(); }
  // The pointer in global display coordinates (points, top-left origin); none when unknown.
  std::optional<Position> pointer_location() { return pointer_location_impl(); }

 protected:
  virtual std::expected<void, TapFailure> run_modifier_tap_impl(
      TapCallback callback, std::function<void()> installed) = 0;
  virtual void enable_modifier_tap_impl() = 0;
  virtual std::optional<Position> pointer_location_impl() = 0;
};

}  // namespace quelvo::platform
