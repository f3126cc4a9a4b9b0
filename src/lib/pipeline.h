#pragma once
// The stop-and-process pipeline: the stop path ends a recording and starts one pipeline thread,
// which recognises the speech, runs the mode's optional LLM pass and hands the text to
// insertion, or to the result panel when it cannot be inserted.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "lib/app_state.h"

namespace quelvo {

inline constexpr auto kNoInputNotice = std::chrono::milliseconds(1400);
inline constexpr auto kLlmReadyLimit = std::chrono::seconds(35);

// Stops the recorder, resets the recording fields, shows "thinking" and starts the pipeline.
// Does nothing when no recording runs.
void do_stop_and_process(const AppHandle& app, const std::shared_ptr<AppState>& state);

// The output step. False when the text was inserted; true when the overlay is now owned by
// something else (the notice for an empty text, or the result panel or its failed creation).
bool finish_text_output(const AppHandle& app, HotkeyMode mode, const std::string& text,
                        const std::optional<context::ActiveAppInfo>& app_context);

// True when the text holds a character that is neither white space nor a zero-width one.
bool has_visible_text(std::string_view text);

// The dictation being processed is void: its pipeline neither outputs its text nor clears the
// processing flag of a newer dictation.
void cancel_processing(AppState& state);

}  // namespace quelvo
