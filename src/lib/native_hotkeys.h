#pragma once
// The consumer side of the native Fn and modifier listener: forwarding key states to the
// shortcut recorder in capture mode, or choosing the mode whose hotkey the held keys match best
// and driving its press and release, with one active native mode at a time.
#include <memory>
#include <optional>

#include "fn_key/fn_key.h"
#include "lib/app_state.h"
#include "lib/hotkeys.h"
#include "util/json.h"

namespace quelvo {

struct ModeMatch {
  int score = 0;
  bool other_key = false;
};

// Whether the event's keys match the parsed hotkey, and how well.
std::optional<ModeMatch> match_spec(const HotkeySpec& spec, const fn_key::HotkeyEvent& event);
std::optional<HotkeyMode> active_mode_for_native_event(const AppState& state,
                                                       const fn_key::HotkeyEvent& event);

// The payload of "hotkey-record-fn-down" and "hotkey-record-fn-up".
util::Json fn_modifiers_payload(const fn_key::HotkeyEvent& event);

void handle_hotkey_event(const AppHandle& app, const std::shared_ptr<AppState>& state,
                         const fn_key::HotkeyEvent& event);

// Starts the native listener with `handle_hotkey_event` unless it runs already.
void ensure_native_fn_listener(const AppHandle& app, const std::shared_ptr<AppState>& state);

}  // namespace quelvo
