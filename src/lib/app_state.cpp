/*
 * Maps each dictation mode to its wire name, log label and result event, and turns a wire name
 * back into a mode by comparing it with the forward mapping.
 */
#include "lib/app_state.h"

namespace quelvo {

std::string_view wire_name(HotkeyMode mode) {
  switch (mode) {
    case HotkeyMode::Transcribe: return "transcribe";
    case HotkeyMode::Translate: return "translate";
    case HotkeyMode::Ask: return "ask";
  }
  return "transcribe";
}

std::string_view label(HotkeyMode mode) {
  switch (mode) {
    case HotkeyMode::Transcribe: return "Dictation";
    case HotkeyMode::Translate: return "Translate";
    case HotkeyMode::Ask: return "Ask";
  }
  return "Dictation";
}

std::string_view result_event(HotkeyMode mode) {
  switch (mode) {
    case HotkeyMode::Transcribe: return "transcription-result";
    case HotkeyMode::Translate: return "translation-result";
    case HotkeyMode::Ask: return "ask-result";
  }
  return "transcription-result";
}

// A new mode must be added to kAllModes too, or its wire name is never found here. "Ask" gives
// none, since only "ask" matches.
std::optional<HotkeyMode> parse_wire_name(std::string_view text) {
  for (HotkeyMode m : kAllModes) {
    if (wire_name(m) == text) return m;
  }
  return std::nullopt;
}

}  // namespace quelvo
