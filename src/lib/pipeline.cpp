/*
 * Takes a finished recording through speech recognition, an optional language-model pass and
 * insertion into the target app, with a result overlay when insertion fails. do_stop_and_process
 * moves the audio and the recording's details out of the shared state into a job, which
 * pipeline_thread then works through on its own thread. Each job carries a processing generation:
 * a newer dictation or a cancel raises the shared counter, and the older job drops its output at
 * its next check. Overlapping jobs share one language-model server, and a count of passes decides
 * when it may stop.
 */
#include "lib/pipeline.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/prompt_assembly.h"
#include "log/log.h"
#include "overlay/overlay.h"
#include "overlay/result_panel.h"
#include "paste/paste.h"
#include "util/json.h"
#include "util/memory.h"
#include "util/text.h"
#include "util/thread.h"

namespace quelvo {
namespace {

using log::kTargetApp;
using util::Json;

// Guards the pair (processing generation, processing flag), so that a late pipeline never
// clears the flag that a newer dictation has just set.
std::mutex g_processing_mutex;

// Callers get a shared pointer of their own from hooks(), so a set that is replaced during a call
// stays alive until that call is done.
util::Mutex<std::shared_ptr<const PipelineHooks>> g_hooks;

std::shared_ptr<const PipelineHooks> hooks() {
  return g_hooks.get();
}

// Takes the time from the caller, for stages reported later than they happened, such as the decode
// times that are sent only after the recognizer is unlocked.
void mark(std::uint64_t generation, PipelineStage stage, util::Instant at) {
  if (auto h = hooks(); h && h->on_stage) h->on_stage(stage, generation, at);
}
void mark(std::uint64_t generation, PipelineStage stage) {
  if (auto h = hooks(); h && h->on_stage) h->on_stage(stage, generation, util::clock().now());
}

// A start_thread hook takes the place of the real thread, and an error it returns is handled like
// a failed spawn.
Status start_pipeline_thread(std::function<void()> body) {
  if (auto h = hooks(); h && h->start_thread) return h->start_thread(std::move(body));
  return util::spawn_detached("dictation-pipeline", std::move(body));
}

// fetch_add returns the old value, so a counter at 4 becomes 5 and the job gets 5. Counter and
// flag change under one lock, so end_processing cannot see one without the other.
std::uint64_t begin_processing(AppState& state) {
  std::lock_guard lock(g_processing_mutex);
  std::uint64_t generation = state.processing_generation->fetch_add(1) + 1;
  state.is_processing->store(true, std::memory_order_release);
  return generation;
}

// If job 5 ends after job 6 has begun, the counter reads 6 and the flag stays set for job 6.
void end_processing(AppState& state, std::uint64_t generation) {
  std::lock_guard lock(g_processing_mutex);
  if (state.processing_generation->load() == generation) {
    state.is_processing->store(false, std::memory_order_release);
  }
}

void set_overlay(const AppHandle& app, std::string_view overlay_state) {
  overlay::OVERLAY_TRANSIENT_TOKEN.fetch_add(1);
  overlay::set_overlay_state_with_label_internal(app.platform, overlay_state, std::nullopt);
}

// What the overlay says when Translate or Ask inserted the dictated words as they were, because
// the language model could not run: that the text was not translated (or answered), and why.
std::string fallback_notice(HotkeyMode mode, std::string_view reason) {
  // For Ask, the reason "LLM server is not running." becomes "Not answered — LLM server is not
  // running". Every mode but Ask reads "Not translated", so the caller must not use this for
  // Transcribe.
  std::string why(reason);
  if (why == "No active LLM model") why = "no language model is selected";
  while (!why.empty() && (why.back() == '.' || why.back() == ':' || why.back() == ' ')) {
    why.pop_back();
  }
  return fmt::format("{} \u2014 {}", mode == HotkeyMode::Ask ? "Not answered" : "Not translated",
                     why);
}

void show_no_input_notice(const AppHandle& app) {
  overlay::show_transient_overlay_state(app.platform, "notice", std::string("No input detected"),
                                        kNoInputNotice);
}

// Whole milliseconds of a monotonic elapsed time, truncated.
std::uint64_t whole_ms(util::Duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
std::uint64_t ms_since(util::Instant start) {
  return whole_ms(util::clock().now() - start);
}

bool polish_enabled(const AppState& state) {
  return state.model_manager->read(
      [](const model_manager::AppConfig& c) { return c.llm_polish_enabled; });
}

// An LLM pass counts as using the server from before it makes sure the server runs until after
// its stop decision.
void begin_server_use(AppState& state) {
  // Each call needs one matching end_server_use; a missed one would keep the count above zero, and
  // no later pass could stop the server.
  ++state.llm_server_use->lock()->passes;
}

// `stop_wanted`: the pass ran with polishing off for the dictation that is still current. The
// server is stopped only once no other pass uses it; the last pass out does a stop left to it.
// The stop runs under the use lock, so no pass starts using the server while it stops.
void end_server_use(AppState& state, std::string_view name, bool stop_wanted) {
  // With two passes running, the first to end with a stop wanted brings the count from 2 to 1 and
  // only sets stop_when_idle. The second brings it to 0, finds the request and stops the server if
  // polishing is still off.
  auto use = state.llm_server_use->lock();
  --use->passes;
  if (stop_wanted && use->passes > 0) {
    log::info(kTargetApp, "Keeping LLM server after {} while another dictation uses it", name);
    use->stop_when_idle = true;
    return;
  }
  if (use->passes > 0) return;
  // A stop left over by another pass only holds while polishing is still off.
  bool left_over = std::exchange(use->stop_when_idle, false) && !polish_enabled(state);
  // The exchange runs before the polishing test, so a left-over request is cleared even when it is
  // not carried out and cannot resurface after a later pass.
  if ((stop_wanted || left_over) && state.llm_server) {
    log::info(kTargetApp, "Stopping LLM server after {} because LLM polish is disabled", name);
    state.llm_server->stop();
  }
}

// Owns what the pipeline needs once the recording's shared fields have been cleared. Its shared
// pointer keeps the state alive until the thread is done.
struct PipelineJob {
  AppHandle app;
  std::shared_ptr<AppState> state;
  std::vector<float> samples;
  HotkeyMode mode = HotkeyMode::Transcribe;
  std::uint64_t audio_duration_ms = 0;
  std::optional<context::ActiveAppInfo> app_context;
  std::uint64_t generation = 0;
};

using StillCurrent = std::function<bool()>;

// Returns true when the overlay needs nothing more from the caller: a notice or result is up, or
// the output was dropped. False means the text was inserted, and the caller still has to settle
// the overlay.
bool output_step(const AppHandle& app, HotkeyMode mode, const std::string& text,
                 const std::optional<context::ActiveAppInfo>& app_context,
                 const StillCurrent& still_current, std::uint64_t generation) {
  auto name = label(mode);
  // Tested again here because the language model can return blank text for words that were not
  // blank.
  if (!has_visible_text(text)) {
    log::info(kTargetApp, "Skipping {} output because it is empty after processing", name);
    show_no_input_notice(app);
    return true;
  }
  // Sent before the insertion is tried, so the page gets the text whether or not it lands.
  app.shell().emit(result_event(mode),
                   util::adhoc_object({{"mode", wire_name(mode)}, {"text", text}}));
  set_overlay(app, "hidden");
  log::info(kTargetApp, "{} output ready; starting text insertion ({} chars)", name,
            util::char_count(text));
  auto started = util::clock().now();
  mark(generation, PipelineStage::InsertionStart, started);
  bool landed = paste::insert_text(app.platform, text, app_context);
  auto elapsed = ms_since(started);
  if (landed) {
    log::info(kTargetApp, "{} text insertion completed in {}ms", name, elapsed);
    return false;
  }
  log::info(kTargetApp,
            "No focused text input or insertion failed after {}ms \u2014 showing result overlay "
            "for {}",
            elapsed, name);
  // The insertion takes time, and a cancel during it must not be followed by a result panel.
  if (!still_current()) {
    log::info(kTargetApp, "Dropping {} output because the dictation was dismissed", name);
    return true;
  }
  overlay::remember_previous_frontmost_app();
  set_overlay(app, "hidden");
  overlay::PENDING_RESULT_TEXT.set(text);
  if (!overlay::ensure_result_overlay_window(app.platform)) {
    log::error(overlay::kTarget, "Result text kept after the result overlay failed: {}", text);
    // Still true although no panel came up, so the caller does not touch the overlay; the text
    // remains in the log.
    return true;
  }
  // From here on, the checks of this flag in pipeline_thread keep a finishing job from hiding the
  // overlay over the result.
  overlay::RESULT_SHOWING.store(true, std::memory_order_release);
  overlay::show_pending_result_overlay_if_ready(app.platform);
  log::info(overlay::kTarget, "Result overlay queued with text: {}", text);
  return true;
}

void pipeline_thread(PipelineJob job) {
  const AppHandle& app = job.app;
  AppState& state = *job.state;
  const HotkeyMode mode = job.mode;
  const auto name = label(mode);
  const auto wire = wire_name(mode);
  // Capturing the state by reference is sound because job, a parameter of this function, holds it
  // until the function returns.
  StillCurrent still_current = [&state, generation = job.generation] {
    return state.processing_generation->load() == generation;
  };
  // Output of a dictation that was dismissed meanwhile is dropped.
  auto output = [&](const std::string& text) {
    if (!still_current()) {
      log::info(kTargetApp, "Dropping {} output because the dictation was dismissed", name);
      return true;
    }
    return output_step(app, mode, text, job.app_context, still_current, job.generation);
  };
  // Every way out of the pipeline ends the processing of this dictation, and only of this one.
  struct EndOfProcessing {
    AppState& state;
    std::uint64_t generation;
    ~EndOfProcessing() {
      // The flag is cleared before Ended is reported, so a hook waiting for Ended does not find
      // this job still marked as processing.
      end_processing(state, generation);
      mark(generation, PipelineStage::Ended);
    }
  } end_of_processing{state, job.generation};

  auto stt_started = util::clock().now();
  Result<std::string> recognized;
  util::Instant decode_started, decode_ended;
  {
    // One decode runs at a time. stt_started was taken before this lock, so stt_ms includes the
    // wait for another job's decode, while decode_started leaves it out.
    auto recognizer = state.recognizer->lock();
    decode_started = util::clock().now();
    recognized = recognizer->transcribe(job.samples, 16000);
    decode_ended = util::clock().now();
  }
  // The decode has the audio: it is not kept through the LLM pass and the output.
  std::vector<float>().swap(job.samples);
  const std::uint64_t stt_ms = ms_since(stt_started);
  mark(job.generation, PipelineStage::DecodeStart, decode_started);
  mark(job.generation, PipelineStage::DecodeEnd, decode_ended);

  if (!recognized) {
    app.shell().emit("debug-transcription-error", Json(recognized.error()));
    app.shell().emit("transcription-error", Json(recognized.error()));
    log::error(kTargetApp, "Dictation failed: {}", recognized.error());
    // The overlay is hidden only if it still belongs to this dictation: not while a result is on
    // show, nor once a newer dictation has taken over.
    if (!overlay::RESULT_SHOWING.load(std::memory_order_acquire) && still_current()) {
      set_overlay(app, "hidden");
    }
    return;
  }
  const std::string& text = *recognized;
  app.shell().emit("debug-transcription-success",
                   util::adhoc_object({{"duration_ms", stt_ms}, {"mode", wire}, {"text", text}}));
  // Blank speech ends the job before the language model is asked, and, like a failed decode,
  // without the telemetry event.
  if (!has_visible_text(text)) {
    log::info(kTargetApp, "Skipping {} output because recognizer returned empty text", name);
    if (still_current()) show_no_input_notice(app);
    return;
  }

  bool owned_elsewhere = true;
  // Stays null in the telemetry when no pass ran, which differs from a pass of 0 ms; llm_ms stays
  // 0 so that the total can still be added up.
  Json llm_duration = nullptr;
  std::uint64_t llm_ms = 0;
  std::string_view outcome = "skipped";
  bool used_llm = false;
  // Why Translate or Ask fell back to the dictated words, for the overlay's notice.
  std::optional<std::string> not_done;
  // Only Transcribe depends on the polishing setting; the other modes need the model for their
  // result and run it even with polishing off.
  bool run_llm = mode != HotkeyMode::Transcribe || polish_enabled(state);
  if (!run_llm) {
    log::info(kTargetApp, "Skipping LLM for {} (ready={}, polish_enabled={}), using raw text: {}",
              name, state.llm_server && state.llm_server->ready->load(), polish_enabled(state),
              text);
    owned_elsewhere = output(text);
  } else {
    // Read before the pass: if polishing is off, the server is needed for this dictation only, and
    // its stop is asked for at the end.
    const bool keep_server = polish_enabled(state);
    begin_server_use(state);
    if (still_current()) set_overlay(app, "thinking");
    log::info(kTargetApp, "Running {} post-processing with LLM...", name);
    std::string prompt = build_prompt_for_mode(mode, *state.model_manager, job.app_context);
    // The timer covers starting the server and waiting for it: a 3000 ms wait and an 800 ms answer
    // give an llm_ms of 3800.
    auto llm_started = util::clock().now();
    // A missing server becomes an ordinary error, so it takes the same fallback to the dictated
    // words as a failed start.
    Status ready = state.llm_server ? llm_server::start_active_llm_server(
                                          *state.model_manager, *state.llm_server, name,
                                          llm_server::AfterFailedStart::Wait)
                                    : fail("LLM server is not running.");
    // A successful start does not yet mean that the server can answer, so the request waits for
    // readiness, up to the limit.
    if (ready) ready = state.llm_server->wait_until_ready(kLlmReadyLimit);
    if (!ready) {
      llm_ms = ms_since(llm_started);
      log::error(kTargetApp, "{} LLM startup failed, using raw text: {}", name, ready.error());
      app.shell().emit("debug-llm-polish-error", Json(ready.error()));
      owned_elsewhere = output(text);
      outcome = "failed";
      not_done = ready.error();
    } else {
      mark(job.generation, PipelineStage::LlmRequest);
      auto polished = state.llm_server->polish_text(text, prompt);
      llm_ms = ms_since(llm_started);
      // Set before the result is looked at: a failed request reports used_llm true, a failed
      // startup reports it false, and both have the outcome "failed".
      used_llm = true;
      if (!polished) {
        log::error(kTargetApp, "{} LLM processing failed, using raw text: {}", name,
                   polished.error());
        app.shell().emit("debug-llm-polish-error", Json(polished.error()));
        owned_elsewhere = output(text);
        outcome = "failed";
        not_done = polished.error();
      } else {
        log::info(kTargetApp, "{} LLM processing done in {}ms: '{}' -> '{}'", name, llm_ms, text,
                  *polished);
        app.shell().emit("debug-llm-polish", util::adhoc_object({{"duration_ms", llm_ms},
                                                                 {"mode", wire},
                                                                 {"original", text},
                                                                 {"polished", *polished}}));
        owned_elsewhere = output(*polished);
        outcome = "succeeded";
      }
    }
    llm_duration = llm_ms;
    // Reached on success and on both failures, so the count always drops again. A job that was
    // overtaken or dismissed asks for no stop.
    end_server_use(state, name, !keep_server && still_current());
  }

  if (still_current()) {
    // The total is recognition plus the model pass, for example 400 + 900 = 1300 ms; the time
    // spent on insertion is not in it.
    app.shell().emit("telemetry-transcription-completed",
                     util::adhoc_object({{"audio_duration_ms", job.audio_duration_ms},
                                         {"llm_duration_ms", llm_duration},
                                         {"llm_outcome", outcome},
                                         {"mode", wire},
                                         {"stt_duration_ms", stt_ms},
                                         {"total_processing_duration_ms", stt_ms + llm_ms},
                                         {"transcription_duration_ms", stt_ms},
                                         {"used_llm", used_llm}}));
    // Only text that was inserted gets here. If it went to the result panel instead, the fallback
    // notice is left out so that it does not replace the panel.
    if (!owned_elsewhere && !overlay::RESULT_SHOWING.load(std::memory_order_acquire)) {
      if (not_done && mode != HotkeyMode::Transcribe) {
        overlay::show_transient_overlay_state(app.platform, "notice",
                                              fallback_notice(mode, *not_done), kLlmFallbackNotice);
      } else {
        set_overlay(app, "hidden");
      }
    }
  }
}

}  // namespace

// Zero-width characters are listed one by one because Unicode does not class them as white space.
// A space followed by U+200B gives false, " a" gives true at the letter, and empty text gives
// false.
bool has_visible_text(std::string_view text) {
  for (char32_t c : util::decode_utf8(text)) {
    if (util::is_white_space(c)) continue;
    if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF) continue;
    return true;
  }
  return false;
}

// For text that has no pipeline job: it never counts as dismissed, and its insertion stage is
// reported with generation 0.
bool finish_text_output(const AppHandle& app, HotkeyMode mode, const std::string& text,
                        const std::optional<context::ActiveAppInfo>& app_context) {
  return output_step(
      app, mode, text, app_context, [] { return true; }, 0);
}

// Does not interrupt a running job. The job goes on, finds its generation outdated and drops its
// output.
void cancel_processing(AppState& state) {
  std::lock_guard lock(g_processing_mutex);
  state.processing_generation->fetch_add(1);
  state.is_processing->store(false, std::memory_order_release);
}

void cancel_processing_and_hide(const AppHandle& app, AppState& state) {
  {
    std::lock_guard lock(g_processing_mutex);
    // Testing the flag and raising the counter under one lock keeps a job from ending in between.
    // With nothing in progress the overlay is left alone, since it may be showing something else.
    if (!state.is_processing->load(std::memory_order_acquire)) return;
    state.processing_generation->fetch_add(1);
    state.is_processing->store(false, std::memory_order_release);
  }
  log::info(kTargetApp, "Dictation being processed cancelled");
  set_overlay(app, "hidden");
}

void set_pipeline_hooks_for_testing(PipelineHooks hooks) {
  g_hooks.set(std::make_shared<const PipelineHooks>(std::move(hooks)));
}

// Ends the recording and starts its pipeline. A second call for the same recording finds the flag
// already false and returns without effect.
void do_stop_and_process(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  // Taken before any lock so that waiting does not shift the release time; it is reported further
  // down, once the job has a generation.
  const util::Instant released_at = util::clock().now();
  PipelineJob job{app, state};
  std::optional<HotkeyMode> mode;
  std::optional<util::Instant> started_at;
  bool stop_failed = false;
  {
    auto recording = state->is_recording->lock();
    if (!*recording) return;
    Result<std::vector<float>> audio;
    {
      // The recorder is locked while the recording flag is held, so code that needs both must lock
      // them in this order.
      auto recorder = state->recorder->lock();
      audio = recorder->stop();
      if (!audio) {
        log::error(kTargetApp, "Failed to stop recording: {}", audio.error());
        *recording = false;
        // A failed stop clears the same recording fields as a good one but begins no processing,
        // so the next press starts from a clean state.
        state->recording_mode->set(std::nullopt);
        state->recording_started_at->set(std::nullopt);
        state->recording_app_context->set(std::nullopt);
        state->recording_generation->fetch_add(1);
        stop_failed = true;
      }
    }
    if (!stop_failed) {
      // The hand-off to processing is one step under the recording flag's lock, so a press on
      // another thread sees either the recording or the processing flag, never neither.
      job.generation = begin_processing(*state);
      *recording = false;
      state->recording_generation->fetch_add(1);
      // exchange reads and clears each field in one step, so nothing of this recording carries
      // over into the next.
      mode = state->recording_mode->exchange(std::nullopt);
      started_at = state->recording_started_at->exchange(std::nullopt);
      job.app_context = state->recording_app_context->exchange(std::nullopt);
      job.samples = std::move(*audio);
    }
  }
  if (stop_failed) {
    set_overlay(app, "hidden");
    return;
  }
  job.mode = mode.value_or(HotkeyMode::Transcribe);
  job.audio_duration_ms = started_at ? ms_since(*started_at) : 0;

  app.shell().emit("debug-recording-stop",
                   util::adhoc_object(
                       {{"duration_ms", job.audio_duration_ms}, {"samples", job.samples.size()}}));
  log::info(kTargetApp, "{} recording stopped: {}ms, {} samples", label(job.mode),
            job.audio_duration_ms, job.samples.size());
  set_overlay(app, "thinking");
  // The app noted for the recording is preferred; the frontmost app is only asked for when none
  // was stored.
  if (!job.app_context) job.app_context = context::get_frontmost_app();
  if (job.app_context) {
    log::info(kTargetApp, "Active app context: {} ({}, pid={})", job.app_context->name,
              job.app_context->bundle_id, job.app_context->pid);
  }
  app.shell().emit("debug-transcription-start",
                   util::adhoc_object({{"mode", wire_name(job.mode)}}));
  // Copied out because job is moved into the thread's body, and the failure path below still needs
  // the number.
  std::uint64_t generation = job.generation;
  mark(generation, PipelineStage::Release, released_at);
  // What the dictation freed (the recording, the decode's buffers) goes back to the system once
  // its pipeline has ended, so a long session does not keep the high-water mark of its longest
  // dictation in the heap.
  auto started = start_pipeline_thread([job = std::move(job)]() mutable {
    pipeline_thread(std::move(job));
    util::release_free_memory();
  });
  if (!started) {
    // Without its pipeline the dictation ends here; the next press must not be ignored.
    log::error(kTargetApp, "Failed to start the dictation pipeline: {}", started.error());
    // pipeline_thread never ran, so its end-of-scope clean-up did not either; the flag and the
    // Ended stage are settled here instead.
    end_processing(*state, generation);
    set_overlay(app, "hidden");
    mark(generation, PipelineStage::Ended);
  }
}

}  // namespace quelvo
