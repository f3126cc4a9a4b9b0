// Whole dictations on the virtual desktop: a hotkey held and released, a WAV file as the
// microphone, the synthetic SenseVoice model through sherpa-onnx, the LLM pass through the
// stand-in server, and the text landing in the focused field of the frontmost application with
// the user's pasteboard put back.
#include <future>

#include "gguf_writer.h"
#include "lib/pipeline.h"
#include "lib/recording.h"
#include "overlay/result_panel.h"
#include "paste/paste.h"
#include "platform/virtual/virtual_text_input.h"
#include "testing/flow_fixture.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using platform::PasteboardItem;
using platform::VirtualElement;
using util::Json;
constexpr std::int64_t kFn = 63, kLeftShift = 56, kLeftControl = 59;
constexpr std::int32_t kEditor = 501;

class Dictation : public testing::FlowFixture {
 protected:
  void SetUp() override {
    FlowFixture::SetUp();
    ax_ = std::static_pointer_cast<platform::VirtualAccessibility>(platform_->accessibility);
    pasteboard_ = std::static_pointer_cast<platform::VirtualPasteboard>(platform_->pasteboard);
    state_->llm_server =
        llm_server::LlmServer::create(std::filesystem::path(LLAMA_SERVER_EXE).parent_path());
    overlay::RESULT_OVERLAY_READY = false;
    overlay::PENDING_RESULT_TEXT.set(std::nullopt);
    overlay::CURRENT_RESULT_TEXT.set(std::nullopt);
    paste::INSERT_LOCK.poisoned = false;
    ax_->set_focused_element(kEditor, VirtualElement{});
    pasteboard_->put(user_items_);
    auto silence = dir_ / "silence.wav";
    platform::WavData w;
    w.config = {1, 48000, platform::SampleFormat::F32};
    w.f32.assign(48000 * 2, 0.0f);
    ASSERT_TRUE(platform::write_wav(silence, w));
    ASSERT_TRUE(audio_->add_wav_device("Silent", silence));
  }
  void TearDown() override {
    // Stopping the server waits on virtual time between its signals.
    auto stopped = std::async(std::launch::async, [this] { state_->llm_server->stop(); });
    while (stopped.wait_for(1ms) != std::future_status::ready) clock_->advance(50ms);
    FlowFixture::TearDown();
  }

  // An active LLM model whose server the stand-in runs, steered by `steer`.
  void use_llm(const std::function<void(gguf::Writer&)>& steer = {}) {
    auto model = gguf::Writer::tiny_model();
    if (steer) steer(model);
    auto path = state_->model_manager->models_dir() / "llm" / "tiny" / "model.gguf";
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(model.write(path));
    state_->model_manager->set_active_llm_model("tiny");
  }
  void set_polish(bool on) {
    state_->model_manager->update([on](auto& c) { c.llm_polish_enabled = on; });
  }
  // Starts the server now and runs virtual time until it is ready.
  void start_llm() {
    // The start and the readiness watch both sleep on virtual time.
    auto started = std::async(std::launch::async, [this] {
      return llm_server::start_active_llm_server(*state_->model_manager, *state_->llm_server,
                                                 "test");
    });
    for (int i = 0; i < 3000 && !state_->llm_server->ready->load(); ++i) {
      clock_->advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(started.get());
    ASSERT_TRUE(state_->llm_server->ready->load());
  }

  // After a release: waits for the stop to have handed over to a pipeline, then lets the
  // pipeline run to its end.
  bool finish_dictation(std::size_t started_before) {
    return eventually([&] { return !recording(); }) &&
           eventually([&] { return events_named("debug-transcription-start") > started_before; }) &&
           settle_processing();
  }

  // Moves virtual time on in small steps until the delayed press has started the recording.
  bool start_after_press_delay() {
    for (int i = 0; i < 400 && !recording(); ++i) {
      clock_->advance(5ms);
      std::this_thread::sleep_for(1ms);
    }
    return recording();
  }

  // Holds the mode's hotkey for a second of microphone audio, releases it, and lets the
  // pipeline run to its end.
  void dictate(HotkeyMode mode) {
    std::int64_t modifier = mode == HotkeyMode::Translate ? kLeftShift
                            : mode == HotkeyMode::Ask     ? kLeftControl
                                                          : 0;
    std::size_t started = events_named("debug-transcription-start");
    if (modifier) key(modifier, true);
    key(kFn, true);
    ASSERT_TRUE(start_after_press_delay());
    audio_->pump(mic_, 48000);
    // Exactly one second after the recorded start: the press-delay loop may have moved the clock
    // on between the start and the moment it saw the recording.
    auto recording_start = state_->recording_started_at->get();
    ASSERT_TRUE(recording_start);
    clock_->advance(*recording_start + 1s - clock_->now());
    key(kFn, false);
    if (modifier) key(modifier, false);
    ASSERT_TRUE(finish_dictation(started));
  }

  // The names of the pipeline's events, in order.
  std::vector<std::string> pipeline_events() {
    static const std::set<std::string> kNames = {"debug-recording-stop",
                                                 "debug-transcription-start",
                                                 "debug-transcription-success",
                                                 "debug-transcription-error",
                                                 "transcription-error",
                                                 "debug-llm-polish",
                                                 "debug-llm-polish-error",
                                                 "transcription-result",
                                                 "translation-result",
                                                 "ask-result",
                                                 "telemetry-transcription-completed"};
    std::vector<std::string> out;
    for (const auto& e : shell_->emitted()) {
      if (kNames.contains(e.name)) out.push_back(e.name);
    }
    return out;
  }
  Json last_event(std::string_view name) {
    Json found;
    for (const auto& e : shell_->emitted()) {
      if (e.name == name) found = e.payload;
    }
    return found;
  }
  std::string field(std::int32_t pid = kEditor) { return ax_->focused_element(pid)->content; }
  std::vector<PasteboardItem> restored() {
    auto expected = user_items_;
    expected.pop_back();  // its one type held no data
    return expected;
  }

  const std::vector<PasteboardItem> user_items_ = {
      {{"public.utf8-plain-text", "copied"}, {"public.rtf", "{\\rtf1 copied}"}},
      {{"public.png", std::string("\x89PNG\r\n\x1a\n\0", 9)}},
      {{"com.lazy.promise", std::nullopt}},
  };
  std::string mic_ = "Mic";
  std::shared_ptr<platform::VirtualAccessibility> ax_;
  std::shared_ptr<platform::VirtualPasteboard> pasteboard_;
};

TEST_F(Dictation, TranscribeWithoutPolishPastesTheRecognisedText) {
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(field(), "Hello world.");
  EXPECT_EQ(pasteboard_->snapshot(), restored());
  EXPECT_EQ(pipeline_events(),
            (std::vector<std::string>{"debug-recording-stop", "debug-transcription-start",
                                      "debug-transcription-success", "transcription-result",
                                      "telemetry-transcription-completed"}));
  EXPECT_EQ(util::dump_compact(last_event("debug-recording-stop")),
            R"({"duration_ms":1000,"samples":16000})");
  EXPECT_EQ(util::dump_compact(last_event("transcription-result")),
            R"({"mode":"transcribe","text":"Hello world."})");
  Json t = last_event("telemetry-transcription-completed");
  EXPECT_EQ(t["audio_duration_ms"], 1000);
  EXPECT_TRUE(t["llm_duration_ms"].is_null());
  EXPECT_EQ(t["llm_outcome"], "skipped");
  EXPECT_EQ(t["used_llm"], false);
  EXPECT_EQ(t["total_processing_duration_ms"], t["stt_duration_ms"]);
  EXPECT_EQ(t["transcription_duration_ms"], t["stt_duration_ms"]);
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_TRUE(
      logged("Skipping LLM for Dictation (ready=false, polish_enabled=false), using raw "
             "text: Hello world."));
  EXPECT_TRUE(logged("Dictation output ready; starting text insertion (12 chars)"));
  EXPECT_TRUE(logged("Active app context: TextEdit (com.apple.TextEdit, pid=501)"));
  EXPECT_EQ(overlay_scripts().back(), "updateState('hidden')");
  EXPECT_FALSE(state_->is_processing->load());
  EXPECT_FALSE(overlay::RESULT_SHOWING.load());
}

TEST_F(Dictation, TranscribeWithPolishPastesTheModelsReply) {
  use_llm([](gguf::Writer& m) { m.set_string("standin.reply", "Hello, polished world!"); });
  set_polish(true);
  start_llm();
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(field(), "Hello, polished world!");
  EXPECT_EQ(pasteboard_->snapshot(), restored());
  EXPECT_EQ(pipeline_events(),
            (std::vector<std::string>{
                "debug-recording-stop", "debug-transcription-start", "debug-transcription-success",
                "debug-llm-polish", "transcription-result", "telemetry-transcription-completed"}));
  Json polish = last_event("debug-llm-polish");
  EXPECT_EQ(polish["original"], "Hello world.");
  EXPECT_EQ(polish["polished"], "Hello, polished world!");
  Json t = last_event("telemetry-transcription-completed");
  EXPECT_EQ(t["llm_outcome"], "succeeded");
  EXPECT_EQ(t["used_llm"], true);
  EXPECT_TRUE(t["llm_duration_ms"].is_number());
  EXPECT_TRUE(logged("Running Dictation post-processing with LLM..."));
  EXPECT_TRUE(state_->llm_server->ready->load());  // it stays up while polish is on
}

TEST_F(Dictation, TranslateAndAskUseTheServerAndStopItWhenPolishIsOff) {
  use_llm([](gguf::Writer& m) { m.set_string("standin.echo_after", "Hello"); });
  start_llm();
  dictate(HotkeyMode::Translate);
  EXPECT_EQ(util::dump_compact(last_event("translation-result")),
            R"({"mode":"translate","text":"world."})");
  EXPECT_EQ(field(), "world.");
  EXPECT_TRUE(logged("Stopping LLM server after Translate because LLM polish is disabled"));
  EXPECT_FALSE(state_->llm_server->ready->load());

  // Ask starts the server again for its own pass.
  dictate(HotkeyMode::Ask);
  EXPECT_EQ(util::dump_compact(last_event("ask-result")), R"({"mode":"ask","text":"world."})");
  EXPECT_EQ(field(), "world.world.");
  EXPECT_EQ(pasteboard_->snapshot(), restored());
  EXPECT_EQ(pipeline_events(),
            (std::vector<std::string>{
                "debug-recording-stop", "debug-transcription-start", "debug-transcription-success",
                "debug-llm-polish", "translation-result", "telemetry-transcription-completed",
                "debug-recording-stop", "debug-transcription-start", "debug-transcription-success",
                "debug-llm-polish", "ask-result", "telemetry-transcription-completed"}));
  EXPECT_TRUE(logged("Stopping LLM server after Ask because LLM polish is disabled"));
}

TEST_F(Dictation, AFailingLlmRequestFallsBackToTheRawText) {
  use_llm([](gguf::Writer& m) { m.set_u32("standin.error_status", 500); });
  set_polish(true);
  start_llm();
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(field(), "Hello world.");
  EXPECT_EQ(pipeline_events(), (std::vector<std::string>{
                                   "debug-recording-stop", "debug-transcription-start",
                                   "debug-transcription-success", "debug-llm-polish-error",
                                   "transcription-result", "telemetry-transcription-completed"}));
  Json t = last_event("telemetry-transcription-completed");
  EXPECT_EQ(t["llm_outcome"], "failed");
  EXPECT_EQ(t["used_llm"], true);
  EXPECT_TRUE(logged("Dictation LLM processing failed, using raw text: "));
}

TEST_F(Dictation, RecognitionErrorsAndSilenceEndWithoutOutput) {
  // The model goes away while the user speaks.
  key(kFn, true);
  ASSERT_TRUE(start_after_press_delay());
  audio_->pump("Mic", 48000);
  state_->recognizer->lock()->unload();
  clock_->advance(1s);
  key(kFn, false);
  ASSERT_TRUE(finish_dictation(0));
  EXPECT_EQ(pipeline_events(),
            (std::vector<std::string>{"debug-recording-stop", "debug-transcription-start",
                                      "debug-transcription-error", "transcription-error"}));
  EXPECT_TRUE(logged("Dictation failed: "));
  EXPECT_EQ(overlay_scripts().back(), "updateState('hidden')");

  // Silence: the notice shows for 1.4 s; nothing is pasted and no usage event follows.
  auto loaded = state_->recognizer->lock()->load_model(
      "sensevoice-test",
      std::filesystem::path(QUELVO_SPEECH_FIXTURES_DIR) / "models" / "sense_voice");
  ASSERT_TRUE(loaded);
  audio_->set_default("Silent");
  mic_ = "Silent";
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(last_event("debug-transcription-success")["text"], "");
  EXPECT_TRUE(logged("Skipping Dictation output because recognizer returned empty text"));
  EXPECT_TRUE(script_seen("updateState('notice', 'No input detected', "));
  EXPECT_EQ(events_named("telemetry-transcription-completed"), 0u);
  EXPECT_EQ(events_named("transcription-result"), 0u);
  EXPECT_EQ(field(), "");
  EXPECT_FALSE(state_->is_processing->load());
}

TEST_F(Dictation, ANonEditableFieldOrARefutedPasteShowsTheResultPanel) {
  VirtualElement label;
  label.role = "AXStaticText";
  label.editable = false;
  label.selected_range = label.char_count = false;
  ax_->set_focused_element(kEditor, label);
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(events_named("transcription-result"), 1u);
  EXPECT_EQ(events_named("telemetry-transcription-completed"), 1u);
  EXPECT_TRUE(logged("Insert skipped: focused input is not editable"));
  EXPECT_TRUE(overlay::RESULT_SHOWING.load());
  EXPECT_TRUE(logged("Result overlay queued with text: Hello world."));
  EXPECT_EQ(pasteboard_->snapshot(), user_items_);  // never touched
  ASSERT_TRUE(shell_->window("result-overlay"));
  EXPECT_EQ(shell_->window("result-overlay")->desc.title, "Quelvo Result");
  // The page reports ready afterwards, and then gets the text.
  ASSERT_TRUE(call("result_overlay_ready"));
  ASSERT_TRUE(eventually([&] { return shell_->window("result-overlay")->visible; }));
  EXPECT_EQ(shell_->window("result-overlay")->scripts,
            std::vector<std::string>{"setResultText('Hello world.'); show();"});
  // The overlay was hidden once before the paste and once for the panel, not after the usage
  // event.
  auto scripts = overlay_scripts();
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "updateState('hidden')"), 2);
  // A press only shakes the panel.
  key(kFn, true);
  for (int i = 0; i < 400 && !logged("Result overlay shaken"); ++i) {
    clock_->advance(5ms);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(logged("Result overlay shaken"));
  key(kFn, false);
  EXPECT_FALSE(recording());

  // Copy: the text goes to the clipboard and the panel closes 600 ms later.
  overlay::copy_current_result_text(platform_);
  clock_->advance(599ms);
  EXPECT_TRUE(overlay::RESULT_SHOWING.load());
  clock_->advance(1ms);
  EXPECT_EQ(pasteboard_->string_for_type(platform::kPasteboardTypeString), "Hello world.");
  EXPECT_FALSE(overlay::RESULT_SHOWING.load());
  EXPECT_FALSE(shell_->window("result-overlay")->visible);
  EXPECT_TRUE(logged("Result overlay dismissed"));
  ASSERT_TRUE(call("dismiss_result_overlay"));  // a second dismissal does nothing
  EXPECT_EQ(workspace_->activations(), std::vector<std::string>{});  // TextEdit stayed in front

  // A reliable field that does not show the text refutes the paste: the panel again.
  VirtualElement odd;
  odd.shown = [](const std::string&) { return std::string("something else"); };
  ax_->set_focused_element(kEditor, odd);
  pasteboard_->put(user_items_);
  dictate(HotkeyMode::Transcribe);
  EXPECT_TRUE(logged("post-paste verification failed: inserted text not found in focused input"));
  EXPECT_TRUE(overlay::RESULT_SHOWING.load());
  EXPECT_EQ(pasteboard_->snapshot(), restored());
  EXPECT_EQ(shell_->window("result-overlay")->scripts.back(),
            "setResultText('Hello world.'); show();");
}

TEST_F(Dictation, TheTextGoesToWhateverIsInFrontAtThePaste) {
  workspace_->add_running({"Notes", "com.apple.Notes", 77});
  ax_->set_focused_element(77, VirtualElement{});
  key(kFn, true);
  ASSERT_TRUE(start_after_press_delay());
  audio_->pump("Mic", 48000);
  workspace_->set_frontmost(platform::RunningApp{"Notes", "com.apple.Notes", 77});
  clock_->advance(1s);
  key(kFn, false);
  ASSERT_TRUE(finish_dictation(0));
  EXPECT_TRUE(
      logged("Focused app changed since recording started; attempting insertion into "
             "current target: original='TextEdit' (com.apple.TextEdit, pid=501) "
             "current='Notes' (com.apple.Notes, pid=77)"));
  EXPECT_EQ(field(77), "Hello world.");
  EXPECT_EQ(field(kEditor), "");
}

TEST_F(Dictation, ADictationDismissedWhileProcessingOutputsNothing) {
  // The server loads slowly, so the pass waits for it on virtual time.
  use_llm([](gguf::Writer& m) { m.set_u32("standin.load_delay_ms", 300); });
  set_polish(true);
  key(kFn, true);
  ASSERT_TRUE(start_after_press_delay());
  audio_->pump("Mic", 48000);
  clock_->advance(1s);
  key(kFn, false);
  ASSERT_TRUE(eventually_logged("Running Dictation post-processing with LLM..."));
  ASSERT_TRUE(call("dismiss_overlay"));
  EXPECT_FALSE(state_->is_processing->load());
  // The pass goes on to its end on its own.
  for (int i = 0; i < 3000 && !logged("Dropping Dictation output because the dictation was "
                                      "dismissed");
       ++i) {
    clock_->advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(logged("Dropping Dictation output because the dictation was dismissed"));
  ASSERT_TRUE(settle_processing());
  EXPECT_EQ(events_named("transcription-result"), 0u);
  EXPECT_EQ(events_named("telemetry-transcription-completed"), 0u);
  EXPECT_EQ(field(), "");
  EXPECT_FALSE(overlay::RESULT_SHOWING.load());

  // The next dictation runs normally.
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(events_named("transcription-result"), 1u);
  EXPECT_EQ(events_named("telemetry-transcription-completed"), 1u);
  EXPECT_EQ(field(), last_event("transcription-result")["text"]);
}

}  // namespace
}  // namespace quelvo
