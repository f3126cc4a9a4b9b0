/*
 * Parses hotkey texts into flags and uses these flags to decide who serves a hotkey: a registered
 * global shortcut or the native listener. At start-up route_stored_hotkeys sends each stored
 * hotkey down one of the two paths; later changes go through set_mode_hotkey_internal, which drops
 * the old shortcut, stores the new text and routes it. Registered shortcuts end in the same press
 * and release handlers of the recording code, called with the mode and its hotkey text.
 */
#include "lib/hotkeys.h"

#include "lib/recording.h"
#include "log/log.h"
#include "util/text.h"

namespace quelvo {
namespace {

using log::kTargetApp;

// Sided and plain modifiers set separate flags, so "LeftCtrl" does not also set control. An
// unknown token counts as a regular key, and so does a known one in other case: "ctrl" sets
// other_key.
void apply_token(HotkeySpec& s, std::string_view t) {
  if (t == "fn")
    s.fn = true;
  else if (t == "Shift")
    s.shift = true;
  else if (t == "LeftShift")
    s.left_shift = true;
  else if (t == "RightShift")
    s.right_shift = true;
  else if (t == "Ctrl" || t == "Control")
    s.control = true;
  else if (t == "LeftCtrl" || t == "LeftControl")
    s.left_control = true;
  else if (t == "RightCtrl" || t == "RightControl")
    s.right_control = true;
  else if (t == "Alt")
    s.alt = true;
  else if (t == "LeftAlt")
    s.left_alt = true;
  else if (t == "RightAlt")
    s.right_alt = true;
  else if (t == "Meta" || t == "Command" || t == "CmdOrCtrl")
    s.command = true;
  else if (t == "LeftMeta" || t == "LeftCmd" || t == "LeftCommand")
    s.left_command = true;
  else if (t == "RightMeta" || t == "RightCmd" || t == "RightCommand")
    s.right_command = true;
  else
    s.other_key = true;
}

}  // namespace

// Adds the flags as 0 or 1; fn and other_key are left out, so "fn+Shift+K" counts 1.
int HotkeySpec::modifier_count() const {
  return shift + left_shift + right_shift + control + left_control + right_control + alt +
         left_alt + right_alt + command + left_command + right_command;
}

// For "fn + Shift" the first pass takes "fn " and trims it, the second finds no plus, takes the
// whole rest and ends. Empty tokens are skipped, so "Ctrl++K" equals "Ctrl+K" and an empty text
// sets no flag.
HotkeySpec parse_hotkey_spec(std::string_view text) {
  HotkeySpec spec;
  for (;;) {
    auto plus = text.find('+');
    auto token = util::trim(text.substr(0, plus));
    if (!token.empty()) apply_token(spec, token);
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  return spec;
}

// Absent and empty differ: none is fn alone, while an empty text gives a spec without flags, which
// counts as a global shortcut.
HotkeySpec parse_hotkey_spec(const std::optional<std::string>& text) {
  if (!text) return HotkeySpec{.fn = true};
  return parse_hotkey_spec(std::string_view(*text));
}

std::optional<std::string> hotkey_for_mode(const AppState& state, HotkeyMode mode) {
  auto& mm = *state.model_manager;
  switch (mode) {
    case HotkeyMode::Transcribe:
      return mm.get_transcribe_hotkey();
    case HotkeyMode::Translate:
      return mm.get_translate_hotkey();
    case HotkeyMode::Ask:
      return mm.get_ask_hotkey();
  }
  return std::nullopt;
}

HotkeySpec hotkey_spec_for_mode(const AppState& state, HotkeyMode mode) {
  return parse_hotkey_spec(hotkey_for_mode(state, mode));
}

Status register_custom_shortcut(const AppHandle& app, const std::shared_ptr<AppState>& state,
                                const std::string& text, HotkeyMode mode) {
  // The handler keeps the mode and the registered text; the mode's current text wins when set.
  auto handler = [app, state, registered = text, mode](const std::string&,
                                                       platform::ShortcutState s) {
    // Looked up at each event, not at registration, so the handlers get the text stored at that
    // moment.
    std::string source = hotkey_for_mode(*state, mode).value_or(registered);
    if (s == platform::ShortcutState::Released) {
      handle_hotkey_release(app, state, mode, source);
    } else {
      handle_hotkey_press(app, state, mode, source);
    }
  };
  auto st = app.platform->global_shortcut->register_shortcut(text, handler);
  if (!st) {
    auto message = fmt::format("Failed to register shortcut '{}': {}", text, st.error());
    log::error(kTargetApp, "{}", message);
    return fail(std::move(message));
  }
  log::info(kTargetApp, "Registered custom shortcut: {}", text);
  return {};
}

Status set_mode_hotkey_internal(const AppHandle& app, const std::shared_ptr<AppState>& state,
                                HotkeyMode mode, const std::optional<std::string>& hotkey) {
  // This must come before the save, since the old text is read from the same store that the setter
  // overwrites.
  if (auto old = hotkey_for_mode(*state, mode)) {
    if (parse_hotkey_spec(std::string_view(*old)).is_global_shortcut()) {
      (void)app.platform->global_shortcut->unregister(*old);
    }
    log::info(kTargetApp, "Unregistered old {} shortcut: {}", label(mode), *old);
  }
  auto& mm = *state->model_manager;
  Status saved;
  switch (mode) {
    case HotkeyMode::Transcribe:
      saved = mm.set_transcribe_hotkey(hotkey);
      break;
    case HotkeyMode::Translate:
      saved = mm.set_translate_hotkey(hotkey);
      break;
    case HotkeyMode::Ask:
      saved = mm.set_ask_hotkey(hotkey);
      break;
  }
  // Clears the held mode whichever mode it is, not just when it is the one being changed.
  state->active_native_mode->set(std::nullopt);
  // A shortcut that cannot be saved still works for this run; the answer says it was not saved.
  Status routed;
  // "Ctrl+Alt+K" has a regular key and no fn, so it is registered; "Ctrl+Alt" and "fn+K" are left
  // to the native listener.
  if (hotkey && parse_hotkey_spec(std::string_view(*hotkey)).is_global_shortcut()) {
    routed = register_custom_shortcut(app, state, *hotkey, mode);
  } else if (hotkey) {
    log::info(kTargetApp, "Saved native-listener shortcut for {}: {}", label(mode), *hotkey);
  }
  // When both steps fail, the registration's error is returned and the save's error is dropped.
  TRY(routed);
  return saved;
}

// Each mode is routed on its own, so a shortcut that fails to register does not keep the following
// modes from being served.
void route_stored_hotkeys(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  for (HotkeyMode mode : kAllModes) {
    // Transcribe without a stored hotkey is fn alone, which the listener serves by default.
    auto stored = hotkey_for_mode(*state, mode);
    if (!stored) continue;
    HotkeySpec spec = parse_hotkey_spec(std::string_view(*stored));
    if (spec.is_global_shortcut()) {
      (void)register_custom_shortcut(app, state, *stored, mode);  // logged; start-up goes on
    } else {
      log::info(kTargetApp, "Loaded native-listener shortcut for {}: {}", label(mode), *stored);
    }
  }
}

}  // namespace quelvo
