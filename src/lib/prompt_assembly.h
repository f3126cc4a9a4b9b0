#pragma once
// The system prompt of each mode's LLM pass: the prompt in effect, the Translate target
// language line, the Ask context sentence, and the closing instruction every prompt ends with.
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "lib/app_state.h"

namespace quelvo {

inline constexpr std::string_view NO_THINKING_SUFFIX =
    "\n\n[IMPORTANT] Do NOT output any thinking process. Do NOT use <think> tags. Do NOT reason "
    "or analyze. Output ONLY the final text, nothing else.";

std::string build_prompt_for_mode(HotkeyMode mode, const model_manager::ModelManager& mm,
                                  const std::optional<context::ActiveAppInfo>& app);

}  // namespace quelvo
