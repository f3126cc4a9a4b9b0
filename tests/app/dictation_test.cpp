// Whole dictations on the virtual desktop: a hotkey held and released, a WAV file as the
// microphone, the synthetic SenseVoice model through sherpa-onnx, the LLM pass through the
// stand-in server, and the text landing in the focused field of the frontmost application with
// the user's pasteboard put back.
#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <type_traits>

#include "gguf_writer.h"
#include "lib/pipeline.h"
#include "lib/recording.h"
#include "lib/run.h"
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

// Holds dictations at chosen stages of the pipeline until the test lets them pass, and records
// every stage each dictation reached. A held dictation goes on by itself after 20 s of real time,
// so a failing test never leaves it stuck.
class StageGate {
 public:
  void hold(PipelineStage stage) {
    std::lock_guard lock(mutex_);
    held_.insert(stage);
  }
  void on_stage(PipelineStage stage, std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    seen_.emplace_back(stage, generation);
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] {
      return open_ || !held_.contains(stage) || passes_.contains({stage, generation}) ||
             passes_all_.contains(generation);
    });
  }
  // The generations of the dictations that reached `stage`, in order of arrival, once at least
  // `n` have (bounded real-time wait); fewer when they did not arrive in time.
  std::vector<std::uint64_t> wait_for(PipelineStage stage, std::size_t n) {
    std::unique_lock lock(mutex_);
    std::vector<std::uint64_t> arrived;
    cv_.wait_for(lock, 10s, [&] {
      arrived.clear();
      for (const auto& [s, g] : seen_) {
        if (s == stage) arrived.push_back(g);
      }
      return arrived.size() >= n;
    });
    return arrived;
  }
  bool reached(PipelineStage stage, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(seen_, std::pair{stage, generation}) != seen_.end();
  }
  // Lets the dictation pass `stage` (now or when it gets there).
  void release(PipelineStage stage, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    passes_.insert({stage, generation});
    cv_.notify_all();
  }
  // Lets the dictation pass every stage.
  void release(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    passes_all_.insert(generation);
    cv_.notify_all();
  }
  // Lets every held and every later dictation pass.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<PipelineStage> held_;
  bool open_ = false;
  std::set<std::pair<PipelineStage, std::uint64_t>> passes_;
  std::set<std::uint64_t> passes_all_;
  std::vector<std::pair<PipelineStage, std::uint64_t>> seen_;
};

// The script that gives the result panel "Hello world." and shows it with a paint token.
bool is_result_show(std::string_view script) {
  constexpr std::string_view kStart = "setResultText(\"Hello world.\"); show(";
  if (!script.starts_with(kStart) || !script.ends_with(");")) return false;
  const auto token = script.substr(kStart.size(), script.size() - kStart.size() - 2);
  return !token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos;
}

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
    install_hooks();
    auto silence = dir_ / "silence.wav";
    platform::WavData w;
    w.config = {1, 48000, platform::SampleFormat::F32};
    w.f32.assign(48000 * 2, 0.0f);
    ASSERT_TRUE(platform::write_wav(silence, w));
    ASSERT_TRUE(audio_->add_wav_device("Silent", silence));
  }
  void TearDown() override {
    gate_->open();
    // Stopping the server waits on virtual time between its signals.
    EXPECT_TRUE(on_virtual_time([server = state_->llm_server] {
      server->stop();
      return true;
    })) << "the LLM server did not stop";
    FlowFixture::TearDown();
    set_pipeline_hooks_for_testing({});
  }

  // Every dictation passes the gate; `start_thread` replaces the start of the pipeline thread.
  void install_hooks(std::function<Status(std::function<void()>)> start_thread = {}) {
    set_pipeline_hooks_for_testing(
        {[gate = gate_](PipelineStage stage, std::uint64_t generation, util::Instant) {
           gate->on_stage(stage, generation);
         },
         std::move(start_thread)});
  }

  // The one way these tests move virtual time on until something has happened: small steps, each
  // followed by a short real pause for the threads that wake, and at most `limit` of virtual
  // time. True once `condition` holds.
  template <typename F>
  bool advance_until(F&& condition, util::Duration step = 5ms, util::Duration limit = 60s) {
    for (util::Duration moved{}; moved <= limit; moved += step) {
      if (condition()) return true;
      clock_->advance(step);
      std::this_thread::sleep_for(1ms);
    }
    return condition();
  }

  // Runs `task` on a thread of its own while virtual time moves on, until it has finished
  // (bounded by advance_until). A task that never finishes stays asleep on this test's clock,
  // which outlives the test, so `task` must own what it uses.
  template <typename F>
  std::optional<std::invoke_result_t<F>> on_virtual_time(F task) {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    std::thread([task = std::move(task), promise] { promise->set_value(task()); }).detach();
    if (!advance_until([&] { return result.wait_for(0s) == std::future_status::ready; })) {
      return std::nullopt;
    }
    return result.get();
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
    auto started = on_virtual_time([models = state_->model_manager, server = state_->llm_server] {
      return llm_server::start_active_llm_server(*models, *server, "test");
    });
    ASSERT_TRUE(started) << "the LLM server start did not return";
    ASSERT_TRUE(*started) << started->error();
    ASSERT_TRUE(advance_until([&] { return state_->llm_server->ready->load(); }, 10ms))
        << "the LLM server did not become ready";
  }

  // Moves virtual time on in small steps until the delayed press has started the recording.
  bool start_after_press_delay() {
    return advance_until([&] { return recording(); }, 5ms, 2s);
  }

  // Holds the mode's hotkey for a second of microphone audio and releases it; returns once the
  // stop has handed the recording over to a pipeline.
  void speak(HotkeyMode mode) {
    std::int64_t modifier = mode == HotkeyMode::Translate ? kLeftShift
                            : mode == HotkeyMode::Ask     ? kLeftControl
                                                          : 0;
    std::size_t started = events_named("debug-transcription-start");
    if (modifier) key(modifier, true);
    key(kFn, true);
    ASSERT_TRUE(start_after_press_delay()) << "the press started no recording";
    audio_->pump(mic_, 48000);
    // Exactly one second after the recorded start: the press-delay loop may have moved the clock
    // on between the start and the moment it saw the recording.
    auto recording_start = state_->recording_started_at->get();
    ASSERT_TRUE(recording_start);
    clock_->advance(*recording_start + 1s - clock_->now());
    key(kFn, false);
    if (modifier) key(modifier, false);
    ASSERT_NO_FATAL_FAILURE(handed_over(started));
  }

  // After a release: waits for the stop to have handed the recording over to a pipeline.
  void handed_over(std::size_t started_before) {
    ASSERT_TRUE(eventually([&] { return !recording(); })) << "the release did not stop";
    ASSERT_TRUE(eventually([&] {
      return events_named("debug-transcription-start") > started_before;
    })) << "the stop started no pipeline";
  }

  // speak, then lets the pipeline run to its end.
  void dictate(HotkeyMode mode) {
    ASSERT_NO_FATAL_FAILURE(speak(mode));
    ASSERT_TRUE(settle_processing()) << "the dictation was still being processed";
  }

  // A dictation into a field that takes no text, so the result panel shows it.
  void dictate_into_a_label() {
    VirtualElement label;
    label.role = "AXStaticText";
    label.editable = false;
    label.selected_range = label.char_count = false;
    ax_->set_focused_element(kEditor, label);
    dictate(HotkeyMode::Transcribe);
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
  std::shared_ptr<StageGate> gate_ = std::make_shared<StageGate>();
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
  EXPECT_EQ(last_overlay_state(), "updateState('hidden')");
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

// Translate and Ask with polishing off: the pass uses the server and stops it afterwards.
class DictationModePass : public Dictation, public ::testing::WithParamInterface<HotkeyMode> {};

TEST_P(DictationModePass, UsesTheServerAndStopsItWhenPolishIsOff) {
  const HotkeyMode mode = GetParam();
  const std::string wire(wire_name(mode));
  use_llm([](gguf::Writer& m) { m.set_string("standin.echo_after", "Hello"); });
  start_llm();
  dictate(mode);
  EXPECT_EQ(util::dump_compact(last_event(result_event(mode))),
            R"({"mode":")" + wire + R"(","text":"world."})");
  EXPECT_EQ(field(), "world.");
  EXPECT_EQ(pasteboard_->snapshot(), restored());
  EXPECT_EQ(pipeline_events(),
            (std::vector<std::string>{"debug-recording-stop", "debug-transcription-start",
                                      "debug-transcription-success", "debug-llm-polish",
                                      std::string(result_event(mode)),
                                      "telemetry-transcription-completed"}));
  EXPECT_TRUE(logged(
      fmt::format("Stopping LLM server after {} because LLM polish is disabled", label(mode))));
  EXPECT_FALSE(state_->llm_server->ready->load());
}

INSTANTIATE_TEST_SUITE_P(TranslateAndAsk, DictationModePass,
                         ::testing::Values(HotkeyMode::Translate, HotkeyMode::Ask),
                         [](const auto& info) { return std::string(label(info.param)); });

TEST_F(Dictation, APassStartsTheServerAgainAfterTheLastOneStoppedIt) {
  use_llm([](gguf::Writer& m) { m.set_string("standin.echo_after", "Hello"); });
  start_llm();
  dictate(HotkeyMode::Translate);
  ASSERT_FALSE(state_->llm_server->ready->load());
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

// Translate and Ask that cannot use a language model insert the dictated words as they are, and
// the overlay says that they were not translated (or answered), and why.
TEST_F(Dictation, TranslateAndAskWithoutTheirModelSaySoBesideTheRawText) {
  struct Case {
    HotkeyMode mode;
    bool failing_server;  // else no language model is selected
    std::string notice;
  };
  const Case cases[] = {
      {HotkeyMode::Translate, false, "Not translated \u2014 no language model is selected"},
      {HotkeyMode::Ask, true, "Not answered \u2014 LLM server returned 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(label(c.mode));
    if (c.failing_server) {
      use_llm([](gguf::Writer& m) { m.set_u32("standin.error_status", 500); });
      start_llm();
    }
    const std::string before = field();
    dictate(c.mode);
    EXPECT_EQ(field(), before + "Hello world.");
    EXPECT_TRUE(script_seen("updateState(\"notice\", \"" + c.notice + "\", "))
        << last_overlay_state();
  }
}

TEST_F(Dictation, ARecognitionErrorEndsWithoutOutput) {
  // The model goes away while the user speaks.
  key(kFn, true);
  ASSERT_TRUE(start_after_press_delay());
  audio_->pump("Mic", 48000);
  state_->recognizer->lock()->unload();
  clock_->advance(1s);
  key(kFn, false);
  ASSERT_NO_FATAL_FAILURE(handed_over(0));
  ASSERT_TRUE(settle_processing());
  EXPECT_EQ(pipeline_events(),
            (std::vector<std::string>{"debug-recording-stop", "debug-transcription-start",
                                      "debug-transcription-error", "transcription-error"}));
  EXPECT_TRUE(logged("Dictation failed: "));
  EXPECT_EQ(last_overlay_state(), "updateState('hidden')");
}

TEST_F(Dictation, SilenceShowsTheNoticeAndOutputsNothing) {
  // Silence: the notice shows for 1.4 s; nothing is pasted and no usage event follows.
  audio_->set_default("Silent");
  mic_ = "Silent";
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(last_event("debug-transcription-success")["text"], "");
  EXPECT_TRUE(logged("Skipping Dictation output because recognizer returned empty text"));
  EXPECT_TRUE(script_seen("updateState(\"notice\", \"No input detected\", "));
  EXPECT_EQ(events_named("telemetry-transcription-completed"), 0u);
  EXPECT_EQ(events_named("transcription-result"), 0u);
  EXPECT_EQ(field(), "");
  EXPECT_FALSE(state_->is_processing->load());
}

TEST_F(Dictation, ANonEditableFieldShowsTheResultPanel) {
  dictate_into_a_label();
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
  // The panel comes onto the screen once its page has painted the text.
  paint_results();
  ASSERT_TRUE(eventually([&] { return shell_->window("result-overlay")->visible; }));
  ASSERT_EQ(shell_->window("result-overlay")->scripts.size(), 1u);
  EXPECT_TRUE(is_result_show(shell_->window("result-overlay")->scripts[0]));
  // The overlay was hidden once before the paste and once for the panel, not after the usage
  // event.
  auto scripts = overlay_scripts();
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "updateState('hidden')"), 2);
}

TEST_F(Dictation, APressWhileTheResultPanelShowsOnlyShakesIt) {
  dictate_into_a_label();
  ASSERT_TRUE(overlay::RESULT_SHOWING.load());
  key(kFn, true);
  ASSERT_TRUE(advance_until([&] { return logged("Result overlay shaken"); }, 5ms, 2s))
      << "the press did not shake the result panel";
  key(kFn, false);
  EXPECT_FALSE(recording());
}

TEST_F(Dictation, CopyingTheResultPutsItOnTheClipboardAndClosesThePanel) {
  dictate_into_a_label();
  ASSERT_TRUE(call("result_overlay_ready"));
  paint_results();
  ASSERT_TRUE(eventually([&] { return shell_->window("result-overlay")->visible; }));
  // Copy: the text goes to the clipboard and the panel closes 600 ms later.
  overlay::copy_current_result_text(platform_);
  advance(599ms);
  EXPECT_TRUE(overlay::RESULT_SHOWING.load());
  advance(1ms);
  EXPECT_EQ(pasteboard_->string_for_type(platform::kPasteboardTypeString), "Hello world.");
  EXPECT_FALSE(overlay::RESULT_SHOWING.load());
  EXPECT_FALSE(shell_->window("result-overlay")->visible);
  EXPECT_TRUE(logged("Result overlay dismissed"));
  ASSERT_TRUE(call("dismiss_result_overlay"));  // a second dismissal does nothing
  EXPECT_EQ(workspace_->activations(), std::vector<std::string>{});  // TextEdit stayed in front
}

TEST_F(Dictation, ARefutedPasteShowsTheResultPanel) {
  // A reliable field that does not show the text refutes the paste: the panel again.
  VirtualElement odd;
  odd.shown = [](const std::string&) { return std::string("something else"); };
  ax_->set_focused_element(kEditor, odd);
  dictate(HotkeyMode::Transcribe);
  EXPECT_TRUE(logged("post-paste verification failed: inserted text not found in focused input"));
  EXPECT_TRUE(overlay::RESULT_SHOWING.load());
  EXPECT_EQ(pasteboard_->snapshot(), restored());
  ASSERT_TRUE(call("result_overlay_ready"));
  paint_results();
  ASSERT_TRUE(eventually([&] { return shell_->window("result-overlay")->visible; }));
  EXPECT_TRUE(is_result_show(shell_->window("result-overlay")->scripts.back()));
}

TEST_F(Dictation, ALateApplicationGetsTheDictationIntoAFieldThatHeldTheSameWords) {
  // The application in front handles the paste 0.6 s after the keystroke, and its field already
  // shows the words: the dictation lands there all the same, not the user's pasteboard, which
  // comes back once the text was read.
  VirtualElement e;
  e.content = "Hello world.";
  ax_->set_focused_element(kEditor, e);
  input_->set_paste_delay(600ms);
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(field(), "Hello world.Hello world.");
  EXPECT_EQ(pasteboard_->snapshot(), restored());
  EXPECT_TRUE(logged("Post-paste verification confirmed inserted text in focused input"));
  EXPECT_FALSE(overlay::RESULT_SHOWING.load());
}

TEST_F(Dictation, AResultWindowThatCannotBeCreatedKeepsTheText) {
  shell_->fail_window_creation("result-overlay", "out of window handles");
  dictate_into_a_label();
  EXPECT_TRUE(logged("Failed to create result overlay: out of window handles"));
  EXPECT_TRUE(logged("Result text kept after the result overlay failed: Hello world."));
  EXPECT_EQ(overlay::CURRENT_RESULT_TEXT.get(), "Hello world.");
  EXPECT_EQ(overlay::PENDING_RESULT_TEXT.get(), std::nullopt);
  EXPECT_FALSE(overlay::RESULT_SHOWING.load());
  EXPECT_FALSE(shell_->window("result-overlay"));
  EXPECT_EQ(events_named("transcription-result"), 1u);
  EXPECT_EQ(events_named("telemetry-transcription-completed"), 1u);
  EXPECT_EQ(last_overlay_state(), "updateState('hidden')");
  EXPECT_FALSE(state_->is_processing->load());
}

TEST_F(Dictation, APipelineThreadThatCannotStartEndsTheProcessing) {
  install_hooks([](std::function<void()>) { return fail("Resource temporarily unavailable"); });
  ASSERT_NO_FATAL_FAILURE(speak(HotkeyMode::Transcribe));
  EXPECT_TRUE(eventually_logged(
      "Failed to start the dictation pipeline: Resource temporarily unavailable"));
  EXPECT_FALSE(state_->is_processing->load());
  EXPECT_TRUE(eventually([&] { return last_overlay_state() == "updateState('hidden')"; }));
  EXPECT_EQ(events_named("debug-transcription-success"), 0u);
  EXPECT_EQ(field(), "");

  // The next press is not ignored as "still processing".
  install_hooks();
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(field(), "Hello world.");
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
  ASSERT_NO_FATAL_FAILURE(handed_over(0));
  ASSERT_TRUE(settle_processing());
  EXPECT_TRUE(
      logged("Focused app changed since recording started; attempting insertion into "
             "current target: original='TextEdit' (com.apple.TextEdit, pid=501) "
             "current='Notes' (com.apple.Notes, pid=77)"));
  EXPECT_EQ(field(77), "Hello world.");
  EXPECT_EQ(field(kEditor), "");
}

class DismissedDictation : public Dictation {
 protected:
  // A polished dictation dismissed while its pass waits for the slowly loading server, run on to
  // the end of that pass.
  void dismiss_while_waiting_for_the_server() {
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
    ASSERT_TRUE(advance_until(
        [&] { return logged("Dropping Dictation output because the dictation was dismissed"); },
        10ms))
        << "the dismissed pass did not end";
    ASSERT_TRUE(settle_processing());
  }
};

TEST_F(DismissedDictation, OutputsNothing) {
  ASSERT_NO_FATAL_FAILURE(dismiss_while_waiting_for_the_server());
  EXPECT_EQ(events_named("transcription-result"), 0u);
  EXPECT_EQ(events_named("telemetry-transcription-completed"), 0u);
  EXPECT_EQ(field(), "");
  EXPECT_FALSE(overlay::RESULT_SHOWING.load());
}

TEST_F(DismissedDictation, LeavesTheNextDictationToRunNormally) {
  ASSERT_NO_FATAL_FAILURE(dismiss_while_waiting_for_the_server());
  dictate(HotkeyMode::Transcribe);
  EXPECT_EQ(events_named("transcription-result"), 1u);
  EXPECT_EQ(events_named("telemetry-transcription-completed"), 1u);
  EXPECT_EQ(field(), last_event("transcription-result")["text"]);
}

TEST_F(DismissedDictation, EndingLateLeavesTheNewerDictationProcessing) {
  gate_->hold(PipelineStage::DecodeEnd);
  ASSERT_NO_FATAL_FAILURE(speak(HotkeyMode::Transcribe));
  auto first = gate_->wait_for(PipelineStage::DecodeEnd, 1);
  ASSERT_EQ(first.size(), 1u) << "the first dictation did not reach the end of its decode";
  ASSERT_TRUE(call("dismiss_overlay"));
  // The next dictation starts while the dismissed one is still held in its pipeline.
  ASSERT_NO_FATAL_FAILURE(speak(HotkeyMode::Transcribe));
  auto both = gate_->wait_for(PipelineStage::DecodeEnd, 2);
  ASSERT_EQ(both.size(), 2u) << "the second dictation did not reach the end of its decode";
  ASSERT_TRUE(state_->is_processing->load());

  gate_->release(both[0]);
  ASSERT_TRUE(advance_until([&] { return gate_->reached(PipelineStage::Ended, both[0]); }))
      << "the dismissed dictation did not end";
  EXPECT_TRUE(state_->is_processing->load())
      << "the dismissed dictation's end cleared the newer dictation's processing flag";

  gate_->release(both[1]);
  ASSERT_TRUE(advance_until([&] { return gate_->reached(PipelineStage::Ended, both[1]); }))
      << "the newer dictation did not end";
  EXPECT_EQ(field(), "Hello world.");
  EXPECT_FALSE(state_->is_processing->load());
}

// Polishing off: an Ask dismissed while its pass waits to send its request, and a second Ask
// started at once. One of them ends while the other is either still decoding or holding its own
// request back.
struct OverlapCase {
  const char* name;
  bool next_waits_at_its_request;  // else it is held at the end of its decode
  bool dismissed_ends_first;
};

void PrintTo(const OverlapCase& c, std::ostream* os) {
  *os << c.name;
}

class OverlappingAsks : public Dictation, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(OverlappingAsks, NeitherEndStopsTheServerUnderTheOther) {
  const OverlapCase c = GetParam();
  use_llm([](gguf::Writer& m) { m.set_string("standin.echo_after", "Hello"); });
  start_llm();
  gate_->hold(PipelineStage::DecodeEnd);
  gate_->hold(PipelineStage::LlmRequest);
  ASSERT_NO_FATAL_FAILURE(speak(HotkeyMode::Ask));
  auto decoded = gate_->wait_for(PipelineStage::DecodeEnd, 1);
  ASSERT_EQ(decoded.size(), 1u) << "the first Ask did not decode";
  const std::uint64_t dismissed = decoded[0];
  gate_->release(PipelineStage::DecodeEnd, dismissed);
  ASSERT_EQ(gate_->wait_for(PipelineStage::LlmRequest, 1).size(), 1u)
      << "the first Ask did not reach its request";
  ASSERT_TRUE(call("dismiss_overlay"));
  ASSERT_NO_FATAL_FAILURE(speak(HotkeyMode::Ask));
  decoded = gate_->wait_for(PipelineStage::DecodeEnd, 2);
  ASSERT_EQ(decoded.size(), 2u) << "the second Ask did not decode";
  const std::uint64_t current = decoded[1];
  if (c.next_waits_at_its_request) {
    gate_->release(PipelineStage::DecodeEnd, current);
    ASSERT_EQ(gate_->wait_for(PipelineStage::LlmRequest, 2).size(), 2u)
        << "the second Ask did not reach its request";
  }
  const std::uint64_t first = c.dismissed_ends_first ? dismissed : current;
  const std::uint64_t second = c.dismissed_ends_first ? current : dismissed;

  gate_->release(first);
  ASSERT_TRUE(advance_until([&] { return gate_->reached(PipelineStage::Ended, first); }))
      << "the first pass did not end";
  EXPECT_TRUE(state_->llm_server->ready->load())
      << "the server was stopped while the other dictation still needs it";
  gate_->release(second);
  ASSERT_TRUE(advance_until([&] { return gate_->reached(PipelineStage::Ended, second); }))
      << "the second pass did not end";

  EXPECT_EQ(field(), "world.");
  EXPECT_EQ(events_named("ask-result"), 1u);
  EXPECT_EQ(last_event("ask-result")["text"], "world.");
  EXPECT_FALSE(logged("Ask LLM processing failed"));
  // Polishing is off, so the server is stopped once neither pass uses it any more.
  EXPECT_FALSE(state_->llm_server->ready->load());
  EXPECT_TRUE(logged("Stopping LLM server after Ask because LLM polish is disabled"));
}

INSTANTIATE_TEST_SUITE_P(Orders, OverlappingAsks,
                         ::testing::Values(OverlapCase{"DismissedEndsWhileTheNextDecodes", false,
                                                       true},
                                           OverlapCase{"DismissedEndsFirst", true, true},
                                           OverlapCase{"CurrentEndsFirst", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Switching the program off and quitting void a dictation being processed, as a dismissal does.
enum class VoidingEntry { SwitchingOff, Quitting };

void PrintTo(VoidingEntry e, std::ostream* os) {
  *os << (e == VoidingEntry::SwitchingOff ? "SwitchingOff" : "Quitting");
}

class DictationVoidedBy : public Dictation, public ::testing::WithParamInterface<VoidingEntry> {};

TEST_P(DictationVoidedBy, NothingOfTheProcessingDictationLands) {
  gate_->hold(PipelineStage::DecodeEnd);
  ASSERT_NO_FATAL_FAILURE(speak(HotkeyMode::Transcribe));
  auto held = gate_->wait_for(PipelineStage::DecodeEnd, 1);
  ASSERT_EQ(held.size(), 1u) << "the dictation did not reach the end of its decode";
  if (GetParam() == VoidingEntry::SwitchingOff) {
    ASSERT_TRUE(call("set_app_enabled", Json{{"enabled", false}}));
    EXPECT_TRUE(logged("Quelvo disabled (from settings UI)"));
  } else {
    cleanup_app_processes(app_, state_);
  }
  EXPECT_FALSE(state_->is_processing->load());
  EXPECT_TRUE(eventually([&] { return last_overlay_state() == "updateState('hidden')"; }));

  gate_->release(held[0]);
  ASSERT_TRUE(advance_until([&] { return gate_->reached(PipelineStage::Ended, held[0]); }))
      << "the voided dictation did not end";
  EXPECT_EQ(field(), "");
  EXPECT_EQ(events_named("transcription-result"), 0u);
  EXPECT_EQ(events_named("telemetry-transcription-completed"), 0u);
  EXPECT_FALSE(overlay::RESULT_SHOWING.load());
  EXPECT_EQ(last_overlay_state(), "updateState('hidden')");
}

INSTANTIATE_TEST_SUITE_P(Entries, DictationVoidedBy,
                         ::testing::Values(VoidingEntry::SwitchingOff, VoidingEntry::Quitting),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

}  // namespace
}  // namespace quelvo
