#pragma once
// AppState: the one application state, a record of shared handles so that any thread keeps only
// the handle it needs. Each handle points to an object with locks of its own, to one value behind
// its own mutex, or to one atomic.
//
// Lock order: active native mode, recording flag, recorder, then the session fields.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "audio/recorder.h"
#include "context/context.h"
#include "llm_server/llm_server.h"
#include "model_manager/model_manager.h"
#include "platform/platform.h"
#include "recognizer/recognizer.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace quelvo {

// The dictation mode.
enum class HotkeyMode { Transcribe = 0, Translate = 1, Ask = 2 };

inline constexpr HotkeyMode kAllModes[] = {HotkeyMode::Transcribe, HotkeyMode::Translate,
                                           HotkeyMode::Ask};

// "transcribe", "translate", "ask": what arguments, payloads and telemetry carry.
std::string_view wire_name(HotkeyMode mode);
// "Dictation", "Translate", "Ask": what log lines show.
std::string_view label(HotkeyMode mode);
// "transcription-result", "translation-result", "ask-result".
std::string_view result_event(HotkeyMode mode);
// Exact, case-sensitive match of a wire name.
std::optional<HotkeyMode> parse_wire_name(std::string_view text);

template <typename T>
using Shared = std::shared_ptr<T>;

// The dictation passes that use the LLM server at the moment. A pass that would stop the server
// while another one still uses it leaves the stop to the last pass out.
struct LlmServerUse {
  int passes = 0;
  bool stop_when_idle = false;
};

// The one microphone open under way for a press or the start command: it runs without the
// recording flag's lock, and a release that comes meanwhile waits here for it.
struct MicrophoneOpening {
  bool opening = false;
  std::optional<HotkeyMode> release;  // the mode whose release came during the open
};

struct AppState {
  Shared<model_manager::ModelManager> model_manager;
  Shared<util::Mutex<recognizer::RecognizerManager>> recognizer =
      std::make_shared<util::Mutex<recognizer::RecognizerManager>>();
  // Whether a speech model is loaded, read without the recognizer's lock (a press must never
  // wait for a model load).
  Shared<const std::atomic<bool>> speech_model_loaded{recognizer,
                                                      &recognizer->lock()->loaded_flag()};
  // Whether a speech model load runs now, read without the recognizer's lock.
  Shared<const std::atomic<bool>> speech_model_loading{recognizer,
                                                       &recognizer->lock()->loading_flag()};
  // The speech model loaded or being loaded, read without the recognizer's lock.
  Shared<const recognizer::ResidentModel> speech_model_resident{
      recognizer, &recognizer->lock()->resident_model()};
  Shared<llm_server::LlmServer> llm_server;
  Shared<util::Mutex<audio::AudioRecorder>> recorder =
      std::make_shared<util::Mutex<audio::AudioRecorder>>();

  Shared<util::Mutex<bool>> is_recording = std::make_shared<util::Mutex<bool>>(false);
  Shared<util::Mutex<std::optional<HotkeyMode>>> recording_mode =
      std::make_shared<util::Mutex<std::optional<HotkeyMode>>>();
  Shared<util::Mutex<std::optional<util::Instant>>> recording_started_at =
      std::make_shared<util::Mutex<std::optional<util::Instant>>>();
  Shared<util::Mutex<std::optional<context::ActiveAppInfo>>> recording_app_context =
      std::make_shared<util::Mutex<std::optional<context::ActiveAppInfo>>>();
  Shared<std::atomic<std::uint64_t>> recording_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  Shared<util::Mutex<MicrophoneOpening>> microphone_opening =
      std::make_shared<util::Mutex<MicrophoneOpening>>();
  Shared<util::Mutex<std::optional<util::Instant>>> press_started_at =
      std::make_shared<util::Mutex<std::optional<util::Instant>>>();
  Shared<std::atomic<bool>> toggle_mode_active = std::make_shared<std::atomic<bool>>(false);
  Shared<std::atomic<bool>> is_processing = std::make_shared<std::atomic<bool>>(false);
  // Moves on with every stopped recording and every dismissal; a pipeline only acts while it
  // still holds the current value.
  Shared<std::atomic<std::uint64_t>> processing_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  Shared<util::Mutex<LlmServerUse>> llm_server_use = std::make_shared<util::Mutex<LlmServerUse>>();
  Shared<std::atomic<bool>> app_enabled = std::make_shared<std::atomic<bool>>(true);
  Shared<std::atomic<bool>> hotkey_recording = std::make_shared<std::atomic<bool>>(false);
  Shared<util::Mutex<std::optional<HotkeyMode>>> active_native_mode =
      std::make_shared<util::Mutex<std::optional<HotkeyMode>>>();
  Shared<util::Mutex<std::optional<HotkeyMode>>> pending_native_press =
      std::make_shared<util::Mutex<std::optional<HotkeyMode>>>();
  Shared<std::atomic<std::uint64_t>> pending_press_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  Shared<std::atomic<bool>> fn_listener_running = std::make_shared<std::atomic<bool>>(false);
  Shared<std::atomic<bool>> cleanup_started = std::make_shared<std::atomic<bool>>(false);
};

// What command bodies and callbacks reach the desktop through.
struct AppHandle {
  std::shared_ptr<platform::Platform> platform;
  platform::Shell& shell() const { return *platform->shell; }
};

}  // namespace quelvo
