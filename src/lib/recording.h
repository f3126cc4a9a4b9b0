#pragma once
// The press, hold and tap state machine of dictation: a press starts a recording for its mode
// (after a short delay for some fn hotkeys), a release after a long enough hold stops it, a short
// tap latches it until the next press, a time limit stops it, and the overlay's dismissal
// cancels it.
//
// Every delay runs on the clock service and is cancelled by a generation counter.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_state.h"
#include "lib/pipeline.h"

namespace quelvo {

inline constexpr auto kPressDelayFnWithModifiers = std::chrono::milliseconds(35);
inline constexpr auto kPressDelayFnAlone = std::chrono::milliseconds(90);
inline constexpr double kHoldThresholdSeconds = 0.6;
inline constexpr auto kTimeLimitWarningAfter = std::chrono::seconds(170);
inline constexpr int kTimeLimitWarningSeconds = 10;
inline constexpr int kMaxRecordingSeconds = 180;
inline constexpr auto kNoModelHint = std::chrono::seconds(3);

void handle_hotkey_press(const AppHandle& app, const std::shared_ptr<AppState>& state,
                         HotkeyMode mode, const std::string& source);
void handle_hotkey_release(const AppHandle& app, const std::shared_ptr<AppState>& state,
                           HotkeyMode mode, const std::string& source);
void start_hotkey_press_now(const AppHandle& app, const std::shared_ptr<AppState>& state,
                            HotkeyMode mode, const std::string& source);
void schedule_delayed_native_hotkey_press(const AppHandle& app,
                                          const std::shared_ptr<AppState>& state, HotkeyMode mode,
                                          const std::string& source,
                                          std::chrono::milliseconds delay);
void clear_pending_native_hotkey_press(AppState& state);
std::optional<context::ActiveAppInfo> capture_recording_app_context();
void schedule_recording_time_limit(const AppHandle& app, const std::shared_ptr<AppState>& state);

// The capture of the running recording ended before its stop (the microphone was removed): the
// overlay shows the notice in place of the recording state until the dictation ends, and the
// stop still processes what was captured. Installed as the recorder's capture-lost handler.
inline constexpr std::string_view kMicrophoneLostNotice = "Microphone disconnected";
void handle_capture_lost(const AppHandle& app, const std::shared_ptr<AppState>& state);

// A press whose recording cannot start (no microphone, or it cannot be opened) shows this notice
// for as long as the no-model hint, so the user sees why nothing records.
inline constexpr std::string_view kMicrophoneUnavailableNotice = "Microphone unavailable";

// Cancels whatever runs (the recording's samples are dropped) and hides the overlay.
void dismiss_overlay_internal(const AppHandle& app, const std::shared_ptr<AppState>& state,
                              std::string_view source);

// Switching the program off: a pending press is void and a running recording ends like a
// dismissal, so the microphone does not go on recording.
void cancel_dictation_for_disabled_app(const AppHandle& app,
                                       const std::shared_ptr<AppState>& state);

// The commands that start and stop a Transcribe recording without a hotkey.
Status start_recording(const AppHandle& app, const std::shared_ptr<AppState>& state);
Status stop_recording_and_transcribe(const AppHandle& app, const std::shared_ptr<AppState>& state);

// The overlay label of the recording state for the mode.
std::optional<std::string> recording_label(const AppState& state, HotkeyMode mode);

}  // namespace quelvo
