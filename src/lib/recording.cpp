#include "lib/recording.h"

#include <fmt/format.h>

#include "lib/hotkeys.h"
#include "lib/pipeline.h"
#include "log/log.h"
#include "overlay/overlay.h"
#include "overlay/result_state.h"
#include "util/json.h"
#include "util/thread.h"

namespace quelvo {
namespace {

using log::kTargetApp;
using util::Json;

void emit_hotkey_event(const AppHandle& app, std::string_view event, const std::string& source,
                       HotkeyMode mode) {
  Json payload = Json::object();
  payload["key"] = source;
  payload["mode"] = wire_name(mode);
  app.shell().emit(event, payload);
}

void set_overlay(const AppHandle& app, std::string_view overlay_state,
                 const std::optional<std::string>& label = std::nullopt) {
  overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
  overlay::set_overlay_state_with_label_internal(app.platform, overlay_state, label);
}

double seconds_since(const std::optional<util::Instant>& start) {
  if (!start) return 0.0;
  return std::chrono::duration<double>(util::clock().now() - *start).count();
}

bool is_recording(const AppState& state) {
  return state.is_recording->get();
}

bool microphone_opening(const AppState& state) {
  return state.microphone_opening->lock()->opening;
}

// Claims the one microphone open and answers the recording generation it belongs to; none while
// a recording runs, while another open is under way, or (for a press) while a dictation is
// processed.
std::optional<std::uint64_t> claim_microphone_open(AppState& state, bool refuse_while_processing) {
  auto recording = state.is_recording->lock();
  // Another thread started a recording meanwhile, or stopped one and handed it to processing
  // (the stop path sets the processing flag under this lock).
  if (*recording || (refuse_while_processing && state.is_processing->load())) return std::nullopt;
  auto opening = state.microphone_opening->lock();
  if (opening->opening) return std::nullopt;
  *opening = MicrophoneOpening{true, std::nullopt};
  return state.recording_generation->load();
}

struct OpenOutcome {
  Status status;                      // the open's failure
  bool started = false;               // the recording runs
  std::optional<HotkeyMode> release;  // a release that came during the open
};

// Opens the microphone for a claimed start and makes it the recording, unless the recording was
// voided meanwhile (the dismissal moves the generation on). The open can wait on the device (a
// bounded time, the audio host's), so it holds neither the recording flag nor the recorder,
// which the main thread takes.
OpenOutcome open_claimed_microphone(const AppHandle& app, const std::shared_ptr<AppState>& state,
                                    std::uint64_t generation,
                                    const std::optional<std::string>& microphone,
                                    const std::optional<context::ActiveAppInfo>& context,
                                    std::optional<HotkeyMode> command_mode) {
  auto capture =
      audio::AudioRecorder::open(microphone, [app, weak = std::weak_ptr<AppState>(state)] {
        if (auto s = weak.lock()) handle_capture_lost(app, s);
      });
  OpenOutcome out;
  std::optional<audio::AudioCapture> unused;  // dropped once the locks are let go
  {
    auto recording = state->is_recording->lock();
    if (!capture) {
      out.status = fail(capture.error());
    } else if (*recording || state->recording_generation->load() != generation) {
      unused.emplace(std::move(*capture));
    } else {
      state->recorder->lock()->adopt(std::move(*capture));
      *recording = true;
      if (command_mode) state->recording_mode->set(*command_mode);
      state->recording_started_at->set(util::clock().now());
      state->recording_app_context->set(context);
      out.started = true;
    }
    auto opening = state->microphone_opening->lock();
    opening->opening = false;
    out.release = std::exchange(opening->release, std::nullopt);
  }
  return out;
}

// A release of a running recording: a hold stops it, a tap latches it.
void release_recording(const AppHandle& app, const std::shared_ptr<AppState>& state,
                       HotkeyMode mode) {
  if (!is_recording(*state)) return;
  if (state->toggle_mode_active->load()) return;

  double held = seconds_since(state->press_started_at->get());
  if (held >= kHoldThresholdSeconds) {
    log::info(kTargetApp, "Hold mode ({:.2f}s) \u2014 stopping recording", held);
    state->press_started_at->set(std::nullopt);
    do_stop_and_process(app, state);
  } else {
    state->toggle_mode_active->store(true);
    log::info(kTargetApp, "{} tap ({:.2f}s) \u2014 toggle mode, tap again to stop", label(mode),
              held);
  }
}

// The rest of a press once its open is claimed.
void open_for_press(const AppHandle& app, const std::shared_ptr<AppState>& state,
                    std::uint64_t generation, const std::optional<std::string>& microphone,
                    const std::optional<context::ActiveAppInfo>& context) {
  auto opened = open_claimed_microphone(app, state, generation, microphone, context, std::nullopt);
  if (!opened.status) {
    log::error(kTargetApp, "Failed to start recording: {}", opened.status.error());
    overlay::show_transient_overlay_state(app.platform, "notice",
                                          std::string(kMicrophoneUnavailableNotice), kNoModelHint);
    return;
  }
  if (!opened.started) return;
  schedule_recording_time_limit(app, state);
  app.shell().emit("debug-recording-start", Json(nullptr));
  log::info(kTargetApp, "Recording started");
  if (opened.release) release_recording(app, state, *opened.release);
}

}  // namespace

std::optional<std::string> recording_label(const AppState& state, HotkeyMode mode) {
  switch (mode) {
    case HotkeyMode::Transcribe:
      return std::nullopt;
    case HotkeyMode::Translate:
      return fmt::format("Translating into {}",
                         state.model_manager->get_translate_target_language());
    case HotkeyMode::Ask:
      return std::string("Ask anything");
  }
  return std::nullopt;
}

void handle_hotkey_press(const AppHandle& app, const std::shared_ptr<AppState>& state,
                         HotkeyMode mode, const std::string& source) {
  if (is_recording(*state)) {
    start_hotkey_press_now(app, state, mode, source);
    return;
  }
  HotkeySpec spec = hotkey_spec_for_mode(*state, mode);
  if (!spec.fn) {
    start_hotkey_press_now(app, state, mode, source);
  } else if (spec.has_modifier()) {
    schedule_delayed_native_hotkey_press(app, state, mode, source, kPressDelayFnWithModifiers);
  } else if (spec.other_key) {
    start_hotkey_press_now(app, state, mode, source);
  } else {
    // Fn alone waits while another mode's fn hotkey might still get its modifier.
    bool other_fn_with_modifier = false;
    for (HotkeyMode other : kAllModes) {
      if (other == mode) continue;
      HotkeySpec s = hotkey_spec_for_mode(*state, other);
      if (s.fn && s.has_modifier()) other_fn_with_modifier = true;
    }
    if (other_fn_with_modifier) {
      schedule_delayed_native_hotkey_press(app, state, mode, source, kPressDelayFnAlone);
    } else {
      start_hotkey_press_now(app, state, mode, source);
    }
  }
}

void schedule_delayed_native_hotkey_press(const AppHandle& app,
                                          const std::shared_ptr<AppState>& state, HotkeyMode mode,
                                          const std::string& source,
                                          std::chrono::milliseconds delay) {
  std::uint64_t generation = state->pending_press_generation->fetch_add(1) + 1;
  state->pending_native_press->set(mode);
  util::clock().post_delayed(delay, [app, state, generation, mode, source] {
    if (state->pending_press_generation->load() != generation) return;
    if (state->pending_native_press->get() != mode) return;
    if (state->active_native_mode->get() != mode) return;
    start_hotkey_press_now(app, state, mode, source);
  });
}

void clear_pending_native_hotkey_press(AppState& state) {
  state.pending_press_generation->fetch_add(1);
  state.pending_native_press->set(std::nullopt);
}

std::optional<context::ActiveAppInfo> capture_recording_app_context() {
  auto app = context::get_frontmost_app();
  if (app) {
    log::info(kTargetApp, "Recording context app: {} ({}, pid={})", app->name, app->bundle_id,
              app->pid);
  }
  return app;
}

void start_hotkey_press_now(const AppHandle& app, const std::shared_ptr<AppState>& state,
                            HotkeyMode mode, const std::string& source) {
  clear_pending_native_hotkey_press(*state);
  emit_hotkey_event(app, "debug-hotkey-down", source, mode);

  if (state->toggle_mode_active->load() && is_recording(*state)) {
    state->toggle_mode_active->store(false);
    state->press_started_at->set(std::nullopt);
    log::info(kTargetApp, "Toggle mode: second tap \u2014 stopping recording");
    do_stop_and_process(app, state);
    return;
  }
  if (is_recording(*state)) return;

  if (overlay::RESULT_SHOWING.load()) {
    log::info(kTargetApp, "hotkey press \u2014 result overlay showing, shaking");
    if (app.shell().has_window(overlay::kResultLabel)) {
      (void)app.shell().eval(overlay::kResultLabel, "shakeOverlay()");
      log::info(overlay::kTarget, "Result overlay shaken");
    }
    return;
  }
  if (state->is_processing->load()) {
    log::info(kTargetApp, "hotkey press ignored \u2014 still processing");
    return;
  }
  // Read without the recognizer's lock, which a model load holds throughout: a press during a
  // load gets the hint instead of waiting (on the main thread, or under the native listener's
  // active mode that the commands take).
  if (!state->speech_model_loaded->load()) {
    log::info(kTargetApp, "No STT model loaded \u2014 showing hint");
    overlay::show_transient_overlay_state(app.platform, "no-model", std::nullopt, kNoModelHint);
    return;
  }

  state->recording_mode->set(mode);
  state->press_started_at->set(util::clock().now());
  set_overlay(app, "recording", recording_label(*state, mode));

  auto microphone = state->model_manager->get_microphone_device();
  auto context = capture_recording_app_context();

  auto generation = claim_microphone_open(*state, true);
  if (!generation) return;
  // The main loop and the clock's timer thread are shared by everything: the open, which can
  // wait on the device, gets a thread of its own there. A release meanwhile waits for it.
  if (app.shell().is_main_thread() || util::on_clock_timer_thread()) {
    auto spawned = util::spawn_detached(
        "microphone-open", [app, state, generation = *generation, microphone, context] {
          open_for_press(app, state, generation, microphone, context);
        });
    if (spawned) return;
    log::warn(kTargetApp, "The microphone's open thread could not start: {}", spawned.error());
  }
  open_for_press(app, state, *generation, microphone, context);
}

void handle_hotkey_release(const AppHandle& app, const std::shared_ptr<AppState>& state,
                           HotkeyMode mode, const std::string& source) {
  bool started_now = false;
  if (state->pending_native_press->get() == mode && !is_recording(*state) &&
      hotkey_spec_for_mode(*state, mode).is_fn_alone()) {
    // The delayed press of fn alone starts now, cut short by the release.
    start_hotkey_press_now(app, state, mode, source);
    started_now = true;
  }
  if (!started_now) clear_pending_native_hotkey_press(*state);

  emit_hotkey_event(app, "debug-hotkey-up", source, mode);
  {
    // A release during the press's open is handled once the open has ended.
    auto opening = state->microphone_opening->lock();
    if (opening->opening) {
      opening->release = mode;
      return;
    }
  }
  release_recording(app, state, mode);
}

void schedule_recording_time_limit(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  std::uint64_t generation = state->recording_generation->fetch_add(1) + 1;
  auto still_current = [state, generation] {
    return state->recording_generation->load() == generation && is_recording(*state);
  };
  util::clock().post_delayed(kTimeLimitWarningAfter, [app, state, still_current] {
    if (!still_current()) return;
    set_overlay(app, "recording", fmt::format("Ends in {}s", kTimeLimitWarningSeconds));
    log::info(kTargetApp, "Recording limit warning shown: {}s before max duration (max: {}s)",
              kTimeLimitWarningSeconds, kMaxRecordingSeconds);
    util::clock().post_delayed(
        std::chrono::seconds(kTimeLimitWarningSeconds), [app, state, still_current] {
          if (!still_current()) return;
          log::info(kTargetApp, "Recording reached max duration: {}s", kMaxRecordingSeconds);
          state->toggle_mode_active->store(false);
          do_stop_and_process(app, state);
        });
  });
}

void handle_capture_lost(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  // Off the audio system's thread, which must not wait for the overlay.
  util::clock().post_delayed(std::chrono::milliseconds(0), [app, state] {
    if (!is_recording(*state) || !state->recorder->lock()->capture_lost()) return;
    log::warn(kTargetApp,
              "Microphone disconnected during the recording; stop to process what "
              "was captured");
    set_overlay(app, "notice", std::string(kMicrophoneLostNotice));
  });
}

void dismiss_overlay_internal(const AppHandle& app, const std::shared_ptr<AppState>& state,
                              std::string_view source) {
  log::info(kTargetApp, "Overlay dismissed by {}", source);
  {
    auto recording = state->is_recording->lock();
    // A microphone still opening for a press is void too.
    state->recording_generation->fetch_add(1);
    if (*recording) {
      {
        auto recorder = state->recorder->lock();
        (void)recorder->stop();
      }
      *recording = false;
      state->recording_mode->set(std::nullopt);
      state->recording_started_at->set(std::nullopt);
      state->recording_app_context->set(std::nullopt);
      log::info(kTargetApp, "Recording cancelled via overlay dismiss");
    }
  }
  state->toggle_mode_active->store(false);
  state->press_started_at->set(std::nullopt);
  cancel_processing(*state);
  state->active_native_mode->set(std::nullopt);
  clear_pending_native_hotkey_press(*state);
  set_overlay(app, "hidden");
  overlay::restore_previous_frontmost_app(app.platform);
}

void cancel_dictation_for_disabled_app(const AppHandle& app,
                                       const std::shared_ptr<AppState>& state) {
  clear_pending_native_hotkey_press(*state);
  state->active_native_mode->set(std::nullopt);
  if (is_recording(*state) || microphone_opening(*state)) {
    dismiss_overlay_internal(app, state, "app disabled");
  }
}

Status start_recording(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  auto microphone = state->model_manager->get_microphone_device();
  auto context = capture_recording_app_context();
  auto generation = claim_microphone_open(*state, false);
  if (!generation) return {};
  auto opened =
      open_claimed_microphone(app, state, *generation, microphone, context, HotkeyMode::Transcribe);
  TRY(opened.status);
  if (!opened.started) return {};
  schedule_recording_time_limit(app, state);
  app.shell().emit("debug-recording-start", Json{{"mode", "transcribe"}});
  return {};
}

Status stop_recording_and_transcribe(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  if (!is_recording(*state)) return fail("Not recording");
  state->recording_mode->set(HotkeyMode::Transcribe);
  state->toggle_mode_active->store(false);
  do_stop_and_process(app, state);
  return {};
}

}  // namespace quelvo
