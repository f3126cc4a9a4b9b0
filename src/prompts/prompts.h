#pragma once
// The built-in system prompts of the three dictation modes.
#include <string_view>

namespace quelvo::prompts {

extern const std::string_view kDefaultTranscribePrompt;
extern const std::string_view kDefaultTranslatePrompt;
extern const std::string_view kDefaultAskPrompt;

}  // namespace quelvo::prompts
