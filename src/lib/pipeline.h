#pragma once
// The stop-and-process pipeline: the stop path ends a recording and starts one pipeline thread,
// which recognises the speech, runs the mode's optional LLM pass and hands the text to
// insertion, or to the result panel when it cannot be inserted.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "lib/app_state.h"

namespace quelvo {

inline constexpr auto kNoInputNotice = std::chrono::milliseconds(1400);
inline constexpr auto kLlmReadyLimit = std::chrono::seconds(35);
// How long the overlay says that Translate or Ask inserted the words untranslated (unanswered).
inline constexpr auto kLlmFallbackNotice = std::chrono::seconds(3);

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

// Switching the program off or quitting: a dictation being processed ends the way a dismissal
// ends it (nothing of it is inserted or shown), and the overlay's thinking state goes away.
void cancel_processing_and_hide(const AppHandle& app, AppState& state);

// Points in the processing of one dictation, for tests and benchmarks.
enum class PipelineStage {
  Release,         // the stop path took the recording (the hotkey's release)
  DecodeStart,     // the recognizer starts decoding
  DecodeEnd,       // the recognizer has returned
  LlmRequest,      // the LLM pass is about to send its request
  InsertionStart,  // the text goes to insertion
  Ended,           // the processing of this dictation is over
};

struct PipelineHooks {
  // Called at each stage with the dictation's generation and the clock service's time of the
  // stage. The call comes on the pipeline's thread (for Release, on the stop path's), outside
  // the recognizer's lock, so the decode's two calls follow the decode. A hook may block to hold
  // the dictation at that stage.
  std::function<void(PipelineStage, std::uint64_t generation, util::Instant at)> on_stage;
  // Starts the pipeline thread in place of a named detached thread.
  std::function<Status(std::function<void()>)> start_thread;
};

// Test-only: installs hooks; empty members, or a default PipelineHooks, mean normal behaviour.
void set_pipeline_hooks_for_testing(PipelineHooks hooks);

}  // namespace quelvo
