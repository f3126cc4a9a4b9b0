/*
 * Turns modifier events from the native listener into presses, releases and mode changes of the
 * dictation hotkeys. While a shortcut is being captured, an event goes to the recorder and nowhere
 * else. Otherwise each mode's parsed hotkey is matched against the held keys, and the best match
 * is compared with the mode kept in active_native_mode. That field stays locked while the press
 * and release handlers run, so two events cannot interleave their changes of mode.
 */
#include "lib/native_hotkeys.h"

#include "lib/recording.h"
#include "log/log.h"

namespace quelvo {
namespace {

using fn_key::HotkeyEvent;
using fn_key::HotkeyEventKind;

// Generic flag: either side; sided flags: that side only.
bool pair_ok(bool generic, bool left_flag, bool right_flag, bool l, bool r) {
  // Only a missing key fails: a spec with just left_shift set still passes when both shift keys
  // are down.
  if (generic && !(l || r)) return false;
  if (left_flag && !l) return false;
  if (right_flag && !r) return false;
  return true;
}

bool any_modifier_down(const HotkeyEvent& e) {
  return e.left_shift || e.right_shift || e.left_control || e.right_control || e.left_alt ||
         e.right_alt || e.left_command || e.right_command;
}

std::string source_for(const AppState& state, HotkeyMode mode) {
  return hotkey_for_mode(state, mode).value_or("fn");
}

}  // namespace

std::optional<ModeMatch> match_spec(const HotkeySpec& spec, const HotkeyEvent& e) {
  // A hotkey with a regular key is matched here only if it also has fn.
  if (spec.other_key && !spec.fn) return std::nullopt;
  if (spec.fn) {
    if (!e.fn_down) return std::nullopt;
    // Fn alone must be held alone: with Fn and Shift down it does not match, while Fn by itself
    // gives score 0.
    if (!spec.has_modifier()) {
      if (any_modifier_down(e)) return std::nullopt;
      return ModeMatch{0, spec.other_key};
    }
  } else {
    // A spec with neither fn nor a modifier has to be refused here, or it would pass all four pair
    // tests and match any event.
    if (!spec.has_modifier() || e.fn_down) return std::nullopt;
  }
  if (!pair_ok(spec.shift, spec.left_shift, spec.right_shift, e.left_shift, e.right_shift) ||
      !pair_ok(spec.control, spec.left_control, spec.right_control, e.left_control,
               e.right_control) ||
      !pair_ok(spec.alt, spec.left_alt, spec.right_alt, e.left_alt, e.right_alt) ||
      !pair_ok(spec.command, spec.left_command, spec.right_command, e.left_command,
               e.right_command)) {
    return std::nullopt;
  }
  // Extra modifiers do not prevent a match: with Fn, Shift and Control held, both Fn+Shift and
  // Fn+Shift+Control get this far, and the score decides between them.
  return ModeMatch{spec.modifier_count(), spec.other_key};
}

std::optional<HotkeyMode> active_mode_for_native_event(const AppState& state,
                                                       const HotkeyEvent& event) {
  std::optional<HotkeyMode> best;
  ModeMatch best_match;
  for (HotkeyMode mode : kAllModes) {
    auto m = match_spec(hotkey_spec_for_mode(state, mode), event);
    if (!m) continue;
    // Higher score first; on equal score a hotkey that names a regular key; then the later mode.
    bool better = !best || m->score > best_match.score ||
                  (m->score == best_match.score && m->other_key >= best_match.other_key);
    if (better) {
      best = mode;
      best_match = *m;
    }
  }
  return best;
}

util::Json fn_modifiers_payload(const HotkeyEvent& e) {
  util::Json j = util::Json::object();
  j["shift"] = e.left_shift || e.right_shift;
  j["control"] = e.left_control || e.right_control;
  j["alt"] = e.left_alt || e.right_alt;
  j["command"] = e.left_command || e.right_command;
  j["left_shift"] = e.left_shift;
  j["right_shift"] = e.right_shift;
  j["left_control"] = e.left_control;
  j["right_control"] = e.right_control;
  j["left_alt"] = e.left_alt;
  j["right_alt"] = e.right_alt;
  j["left_command"] = e.left_command;
  j["right_command"] = e.right_command;
  return j;
}

void handle_hotkey_event(const AppHandle& app, const std::shared_ptr<AppState>& state,
                         const HotkeyEvent& event) {
  // Capture is tested before app_enabled, so a shortcut can be recorded while the app is disabled.
  if (state->hotkey_recording->load()) {
    // Every kind other than FnUp is sent as the fn-down event.
    app.shell().emit(
        event.kind == HotkeyEventKind::FnUp ? "hotkey-record-fn-up" : "hotkey-record-fn-down",
        fn_modifiers_payload(event));
    return;
  }
  if (!state->app_enabled->load()) return;

  std::optional<HotkeyMode> best = active_mode_for_native_event(*state, event);
  auto active = state->active_native_mode->lock();
  if (!best && !*active) return;
  if (!best) {
    HotkeyMode a = **active;
    handle_hotkey_release(app, state, a, source_for(*state, a));
    *active = std::nullopt;
    return;
  }
  if (!*active) {
    *active = best;
    handle_hotkey_press(app, state, *best, source_for(*state, *best));
    return;
  }
  HotkeyMode a = **active;
  // An event that leaves the best match unchanged neither restarts nor ends the mode.
  if (a == *best) return;
  // When both hotkeys contain fn, as in going from Fn to Fn+Shift, the switch skips the release
  // and drops the press still pending.
  if (event.fn_down && hotkey_spec_for_mode(*state, a).fn &&
      hotkey_spec_for_mode(*state, *best).fn) {
    // The user changed modifiers while keeping fn down.
    clear_pending_native_hotkey_press(*state);
    // The active mode stays the old one here, so letting go of the keys later releases the mode
    // that is really recording.
    if (state->is_recording->get()) {
      log::info(log::kTargetApp,
                "Keeping active recording mode locked while fn is held: {} (matched {})", label(a),
                label(*best));
      return;
    }
    *active = best;
    start_hotkey_press_now(app, state, *best, source_for(*state, *best));
    return;
  }
  // Without a shared held fn, the old mode is released before the new one is pressed.
  handle_hotkey_release(app, state, a, source_for(*state, a));
  *active = best;
  handle_hotkey_press(app, state, *best, source_for(*state, *best));
}

void ensure_native_fn_listener(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  // The callback holds copies of app and state, so what they share lives as long as the listener
  // keeps the callback.
  fn_key::start_fn_key_listener(
      app.platform->input, app.platform->accessibility,
      [app, state](const fn_key::HotkeyEvent& event) { handle_hotkey_event(app, state, event); },
      state->hotkey_recording, state->app_enabled, state->fn_listener_running);
}

}  // namespace quelvo
