/*
 * Builds the system prompt for one mode's LLM pass by taking the mode's prompt from the model
 * manager, adding what that mode needs and closing with the shared suffix.
 */
#include "lib/prompt_assembly.h"

#include "log/log.h"

namespace quelvo {

std::string build_prompt_for_mode(HotkeyMode mode, const model_manager::ModelManager& mm,
                                  const std::optional<context::ActiveAppInfo>& app) {
  std::string prompt;
  switch (mode) {
    case HotkeyMode::Transcribe:
      prompt = mm.get_transcribe_prompt();
      break;
    case HotkeyMode::Translate: {
      std::string language = mm.get_translate_target_language();
      prompt = mm.get_translate_prompt() + "\n\nTarget language: " + language;
      break;
    }
    case HotkeyMode::Ask: {
      prompt = mm.get_ask_prompt();
      bool aware =
          mm.read([](const model_manager::AppConfig& c) { return c.context_aware_enabled; });
      if (app && aware) {
        // The app's details reach the prompt only here; without a sentence for it, the Ask prompt
        // stays as configured.
        if (auto sentence = context::context_prompt_suffix(*app)) {
          log::info(log::kTargetApp, "Applying context-aware prompt for: {}", app->name);
          prompt += *sentence;
        }
      }
      break;
    }
  }
  // Appended after the switch so that it follows the language line or context sentence in every
  // mode.
  prompt += NO_THINKING_SUFFIX;
  return prompt;
}

}  // namespace quelvo
