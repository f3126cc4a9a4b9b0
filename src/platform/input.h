#pragma once
// Keyboard and pointer input: the modifier-key event tap, which sees every change of the modifier
// flags before other applications do and decides per event whether it passes on or is swallowed,
// and the pointer location.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "util/expected.h"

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

// Why the current keyboard layout cannot be read.
enum class LayoutFailure { NoInputSource, NoLayoutData, EmptyLayoutData };
// The current keyboard layout: the UTF-16 units a key code types with no modifier (at most 4;
// none when the translation fails).
struct KeyboardLayout {
  std::function<std::optional<std::u16string>(std::uint16_t)> translate;
};

// The key that plays fn, as the user knows it: its label ("fn" where the keyboard has an Fn key,
// "Right Ctrl" where another key plays it) and the settings page's name of that key ("RightControl"),
// which the page must not record as a key of its own; empty when the page never sees it.
struct FnKeyNames {
  std::string label = "fn";
  std::string page_key;
  bool operator==(const FnKeyNames&) const = default;
};

class Input {
 public:
  virtual ~Input() = default;

  FnKeyNames fn_key_names() const { return fn_key_names_impl(); }

  // Creates the modifier tap (flags-changed events, head of the tap list, active filter) and runs
  // its run loop on the calling thread. `installed` runs once the tap is enabled. Returns when
  // the run loop exits, or at once with the reason the tap could not be set up.
  std::expected<void, TapFailure> run_modifier_tap(TapCallback callback,
                                                   std::function<void()> installed);
  // Switches the running tap on again after the system switched it off.
  void enable_modifier_tap() { enable_modifier_tap_impl(); }
  // The pointer in global display coordinates (points, top-left origin); none when unknown.
  std::optional<Position> pointer_location() { return pointer_location_impl(); }

  // Synthetic keyboard events at the session tap.
  std::expected<KeyboardLayout, LayoutFailure> keyboard_layout() { return keyboard_layout_impl(); }
  // False when no event source with the combined-session state can be made.
  bool create_event_source() { return create_event_source_impl(); }
  // Posts one key event with exactly these flags; an error when the event cannot be created.
  Status post_key_event(std::uint16_t key_code, bool down, std::uint64_t flags) {
    return post_key_event_impl(key_code, down, flags);
  }
  // Posts the whole paste chord into the focused window, for backends whose keyboard does not
  // speak the tap's key codes and flags: the backend chooses the keys itself. None when the
  // backend posts single key events, and the caller sends the chord through post_key_event.
  std::optional<Status> post_paste_chord() { return post_paste_chord_impl(); }

 protected:
  virtual FnKeyNames fn_key_names_impl() const { return {}; }
  virtual std::expected<KeyboardLayout, LayoutFailure> keyboard_layout_impl() {
    return std::unexpected(LayoutFailure::NoInputSource);
  }
  virtual bool create_event_source_impl() { return false; }
  virtual Status post_key_event_impl(std::uint16_t key_code, bool, std::uint64_t);
  virtual std::optional<Status> post_paste_chord_impl() { return std::nullopt; }
  virtual std::expected<void, TapFailure> run_modifier_tap_impl(
      TapCallback callback, std::function<void()> installed) = 0;
  virtual void enable_modifier_tap_impl() = 0;
  virtual std::optional<Position> pointer_location_impl() = 0;
};

}  // namespace quelvo::platform
