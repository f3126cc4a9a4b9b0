// The press, hold and tap state machine end to end on the virtual desktop and virtual time: keys
// through the tap and the listener, shortcuts, the recorder on the virtual microphone, and the
// overlay states that reach the overlay page.
#include <future>

#include "lib/hotkeys.h"
#include "lib/recording.h"
#include "testing/flow_fixture.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using platform::TapVerdict;
constexpr std::int64_t kFn = 63, kRightShift = 60, kLeftShift = 56, kLeftControl = 59;

class Flow : public testing::FlowFixture {};

TEST_F(Flow, FnAloneWaitsNinetyMillisecondsAndAHoldStopsOnRelease) {
  EXPECT_EQ(key(kFn, true), TapVerdict::Swallow);
  ASSERT_TRUE(state_->pending_native_press->get().has_value());
  advance(89ms);
  EXPECT_FALSE(recording());
  advance(1ms);
  ASSERT_TRUE(recording());
  EXPECT_TRUE(logged("Recording context app: TextEdit (com.apple.TextEdit, pid=501)"));
  EXPECT_TRUE(script_seen("updateState(\"recording\", undefined, "));
  EXPECT_EQ(state_->recording_app_context->get()->bundle_id, "com.apple.TextEdit");

  EXPECT_EQ(audio_->pump("Mic", 28800), 28800u);  // 0.6 s at 48 kHz
  advance(600ms);
  EXPECT_EQ(key(kFn, false), TapVerdict::Swallow);
  ASSERT_TRUE(logged("Dictation recording stopped: 600ms, 9600 samples"));
  EXPECT_TRUE(logged("Hold mode (0.60s) \u2014 stopping recording"));
  EXPECT_FALSE(recording());
  EXPECT_FALSE(state_->toggle_mode_active->load());
  EXPECT_TRUE(script_seen("updateState(\"thinking\", undefined, "));
  ASSERT_TRUE(settle_processing());
  // The hide is posted to the main thread without waiting.
  EXPECT_TRUE(eventually([&] { return overlay_scripts().back() == "updateState('hidden')"; }));
  EXPECT_EQ(events_named("debug-hotkey-down"), 1u);
  EXPECT_EQ(events_named("debug-hotkey-up"), 1u);
  EXPECT_EQ(events_named("debug-recording-stop"), 1u);
}

TEST_F(Flow, HoldTimeCountsFromTheRecordingStartSoAShortHoldLatches) {
  key(kFn, true);
  advance(90ms);
  ASSERT_TRUE(recording());
  advance(560ms);  // 0.65 s since the key went down, 0.56 s of recording
  key(kFn, false);
  ASSERT_TRUE(logged("Dictation tap (0.56s) \u2014 toggle mode, tap again to stop"));
  EXPECT_TRUE(recording());
  EXPECT_TRUE(state_->toggle_mode_active->load());

  // The next press of any hotkey stops it, and the recording keeps its own mode.
  key(kLeftShift, true);
  key(kFn, true);
  ASSERT_TRUE(logged("Toggle mode: second tap \u2014 stopping recording"));
  EXPECT_TRUE(logged("Dictation recording stopped"));
  EXPECT_FALSE(state_->toggle_mode_active->load());
}

TEST_F(Flow, AQuickTapStartsAtTheReleaseAndLatches) {
  key(kFn, true);
  ASSERT_TRUE(state_->pending_native_press->get().has_value());
  key(kFn, false);  // before the 90 ms are up
  ASSERT_TRUE(logged("Dictation tap (0.00s)"));
  EXPECT_TRUE(recording());
  advance(90ms);  // the delayed press is void
  EXPECT_EQ(events_named("debug-hotkey-down"), 1u);
  key(kFn, true);
  ASSERT_TRUE(logged("Toggle mode: second tap"));
  EXPECT_FALSE(recording());
  // The next hold behaves as a hold again.
  key(kFn, false);
  EXPECT_EQ(events_named("debug-hotkey-up"), 2u);
  EXPECT_FALSE(state_->toggle_mode_active->load());
}

TEST_F(Flow, FnShiftWaitsThirtyFiveMillisecondsAndAnEarlyReleaseStartsNothing) {
  key(kRightShift, true);  // modifier changes without fn pass on to other applications
  EXPECT_EQ(key(kFn, true), TapVerdict::Swallow);
  ASSERT_EQ(state_->pending_native_press->get(), HotkeyMode::Translate);
  key(kFn, false);
  EXPECT_EQ(events_named("debug-hotkey-up"), 1u);
  advance(35ms);
  EXPECT_EQ(clock_->pending_tasks(), 0u);
  EXPECT_FALSE(recording());
  EXPECT_EQ(events_named("debug-hotkey-down"), 0u);

  // Held past the delay it records Translate with its label.
  key(kFn, true);
  advance(34ms);
  EXPECT_FALSE(recording());
  advance(1ms);
  ASSERT_TRUE(recording());
  EXPECT_EQ(state_->recording_mode->get(), HotkeyMode::Translate);
  EXPECT_TRUE(script_seen("updateState(\"recording\", \"Translating into English\", "));
}

TEST_F(Flow, ChangingModifiersWhileFnIsHeld) {
  key(kFn, true);
  ASSERT_EQ(state_->pending_native_press->get(), HotkeyMode::Transcribe);
  EXPECT_EQ(key(kLeftControl, true), TapVerdict::Swallow);  // switches to Ask at once
  ASSERT_TRUE(recording());
  EXPECT_EQ(state_->recording_mode->get(), HotkeyMode::Ask);
  EXPECT_TRUE(script_seen("updateState(\"recording\", \"Ask anything\", "));
  key(kLeftShift, true);     // Translate and Ask tie; Ask stays
  key(kLeftControl, false);  // now Translate matches, but the recording keeps its mode
  ASSERT_TRUE(
      logged("Keeping active recording mode locked while fn is held: Ask (matched Translate)"));
  EXPECT_EQ(state_->recording_mode->get(), HotkeyMode::Ask);
}

TEST_F(Flow, TheTimeLimitWarnsAtOneSeventyAndStopsAtOneEighty) {
  key(kFn, true);
  key(kFn, false);  // a latched recording
  ASSERT_TRUE(logged("Dictation tap"));
  advance(170s - 1ms);
  EXPECT_FALSE(logged("Recording limit warning shown"));
  advance(1ms);
  EXPECT_TRUE(script_seen("updateState(\"recording\", \"Ends in 10s\", "));
  EXPECT_TRUE(logged("Recording limit warning shown: 10s before max duration (max: 180s)"));
  EXPECT_TRUE(recording());
  advance(10s - 1ms);
  EXPECT_TRUE(recording());
  advance(1ms);
  ASSERT_TRUE(logged("Recording reached max duration: 180s"));
  EXPECT_TRUE(logged("Dictation recording stopped: 180000ms"));
  EXPECT_FALSE(state_->toggle_mode_active->load());
}

TEST_F(Flow, AnOldTimeLimitDoesNotStopANewerRecording) {
  ASSERT_TRUE(call("start_recording"));
  advance(175s);
  ASSERT_TRUE(logged("Recording limit warning shown"));
  ASSERT_TRUE(call("stop_recording_and_transcribe"));
  ASSERT_TRUE(settle_processing());  // the first dictation's pipeline runs to its end
  ASSERT_TRUE(call("start_recording"));
  const auto second_started = clock_->now();
  advance(10s);  // the first recording's limit (180 s) passes
  EXPECT_TRUE(recording());
  EXPECT_FALSE(logged("Recording reached max duration"));
  // The second recording's own limit still holds.
  advance(second_started + 180s - clock_->now());
  EXPECT_TRUE(logged("Recording reached max duration: 180s"));
}

TEST_F(Flow, AMicrophoneRemovedMidRecordingShowsTheNoticeAndKeepsWhatWasCaptured) {
  key(kFn, true);
  advance(90ms);
  ASSERT_TRUE(recording());
  ASSERT_EQ(audio_->pump("Mic", 24000), 24000u);  // 0.5 s at 48 kHz
  audio_->remove_device("Mic");
  advance(0ms);
  EXPECT_TRUE(logged("Microphone disconnected during the recording"));
  EXPECT_TRUE(script_seen("updateState(\"notice\", \"Microphone disconnected\", "));
  // The notice stays while the recording goes on (a transient one would hide on its own).
  advance(5s);
  EXPECT_NE(overlay_scripts().back(), "updateState('hidden')");
  EXPECT_TRUE(recording());
  key(kFn, false);
  EXPECT_TRUE(logged("Dictation recording stopped: 5000ms, 8000 samples"));
  ASSERT_TRUE(settle_processing());

  // The next recording on another microphone starts without the notice.
  ASSERT_TRUE(audio_->add_wav_device("Mic", dir_ / "mic.wav"));
  const auto notices = std::ranges::count_if(overlay_scripts(), [](const std::string& s) {
    return s.starts_with("updateState(\"notice\"");
  });
  key(kFn, true);
  advance(90ms);
  ASSERT_TRUE(recording());
  ASSERT_EQ(audio_->pump("Mic", 4800), 4800u);
  advance(0ms);
  EXPECT_EQ(std::ranges::count_if(
                overlay_scripts(),
                [](const std::string& s) { return s.starts_with("updateState(\"notice\""); }),
            notices);
  key(kFn, false);
}

// A press whose recording cannot start (no microphone at all) tells the user why nothing
// records: the notice shows for three seconds, then the overlay hides; nothing records.
TEST_F(Flow, APressWithoutAMicrophoneShowsTheNoticeForThreeSeconds) {
  audio_->set_default(std::nullopt);
  key(kFn, true);
  advance(90ms);
  ASSERT_TRUE(logged("Failed to start recording: No input device found"));
  EXPECT_TRUE(script_seen("updateState(\"notice\", \"Microphone unavailable\", "));
  EXPECT_FALSE(recording());
  advance(3s - 1ms);
  EXPECT_NE(overlay_scripts().back(), "updateState('hidden')");
  advance(1ms);
  EXPECT_EQ(overlay_scripts().back(), "updateState('hidden')");
  key(kFn, false);
  EXPECT_FALSE(recording());
}

// A microphone whose open waits (a hung device): nothing that the main thread takes is held
// meanwhile, a release during the open is handled once it has ended, and an open that fails in
// the end shows the notice, for a second press too.
TEST_F(Flow, AMicrophoneWhoseOpenWaitsHoldsUpNeitherTheMainThreadNorTheRelease) {
  std::promise<void> let_go;
  auto held = let_go.get_future().share();
  std::atomic<int> opens{0};
  auto slow = [&](std::string name, std::optional<std::string> error) {
    platform::VirtualAudioDevice d;
    d.name = std::move(name);
    d.audio = testing::tone(16000, 1, platform::SampleFormat::F32, 1.0);
    d.build_error = std::move(error);
    d.on_open = [held, &opens] {
      ++opens;
      held.wait_for(60s);
    };
    audio_->add_device(std::move(d));
  };
  slow("Slow", std::nullopt);
  slow("Hung", "The audio system is not answering");
  audio_->set_default("Slow");
  ASSERT_TRUE(call("set_hotkey_for_mode", {{"mode", "ask"}, {"hotkey", "Shift+A"}}));
  auto answered = [&](std::string name, util::Json args) {
    auto f = shell_->invoke("overlay", name, std::move(args));
    bool ready = f.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ready) << name << " waited for the microphone's open";
    return ready;
  };

  ASSERT_TRUE(shortcuts_->press("Shift+A"));  // on the main thread
  ASSERT_TRUE(eventually([&] { return opens.load() == 1; })) << "the open did not begin";
  EXPECT_TRUE(answered("recording_audio_level", util::Json::object()));
  EXPECT_FALSE(recording());
  advance(700ms);
  ASSERT_TRUE(shortcuts_->release("Shift+A"));
  shell_->run_sync([] {});
  EXPECT_FALSE(logged("Hold mode"));
  let_go.set_value();
  ASSERT_TRUE(eventually_logged("Hold mode (0.70s) \u2014 stopping recording"))
      << "the release during the open was lost";
  // The stop's own line can come a moment after the release's: it is written off this thread.
  EXPECT_TRUE(eventually_logged("Ask recording stopped: "));
  ASSERT_TRUE(settle_processing());

  audio_->set_default("Hung");
  auto notices = [&] {
    drain();
    return std::ranges::count_if(overlay_scripts(), [](const std::string& s) {
      return s.starts_with("updateState(\"notice\", \"Microphone unavailable\", ");
    });
  };
  for (int press = 1; press <= 2; ++press) {
    SCOPED_TRACE(press);
    ASSERT_TRUE(shortcuts_->press("Shift+A"));
    ASSERT_TRUE(eventually([&] {
      return log_.starting_with(
                     "Failed to start recording: Failed to build stream: The audio "
                     "system is not answering")
                 .size() == static_cast<std::size_t>(press);
    }));
    ASSERT_TRUE(eventually([&] { return notices() == press; }));
    ASSERT_TRUE(shortcuts_->release("Shift+A"));
    shell_->run_sync([] {});
    EXPECT_FALSE(recording());
  }
}

TEST_F(Flow, WithoutAModelTheHintShowsForThreeSeconds) {
  state_->recognizer->lock()->unload();
  key(kRightShift, true);
  key(kFn, true);
  advance(35ms);
  ASSERT_TRUE(logged("No STT model loaded \u2014 showing hint"));
  EXPECT_TRUE(script_seen("updateState(\"no-model\", undefined, "));
  EXPECT_FALSE(recording());
  paint_all();
  ASSERT_TRUE(eventually([&] { return shell_->window("overlay")->visible; }));
  EXPECT_EQ(shell_->window("overlay")->size.width, 344);
  advance(3s - 1ms);
  EXPECT_NE(overlay_scripts().back(), "updateState('hidden')");
  advance(1ms);
  EXPECT_EQ(overlay_scripts().back(), "updateState('hidden')");
}

TEST_F(Flow, GlobalShortcutsStartAtOnceAndIgnoreTheEnabledFlag) {
  ASSERT_TRUE(call("set_hotkey_for_mode", {{"mode", "ask"}, {"hotkey", "Shift+A"}}));
  EXPECT_EQ(shortcuts_->registered(), std::vector<std::string>{"Shift+A"});
  state_->app_enabled->store(false);
  ASSERT_TRUE(shortcuts_->press("Shift+A"));
  // The shortcut's handler runs on the main thread, the microphone's open on a thread of its own.
  ASSERT_TRUE(eventually([&] { return recording(); }));
  EXPECT_EQ(state_->recording_mode->get(), HotkeyMode::Ask);
  advance(700ms);
  ASSERT_TRUE(shortcuts_->release("Shift+A"));
  shell_->run_sync([] {});
  ASSERT_TRUE(logged("Hold mode (0.70s)"));
  auto down = shell_->emitted();
  auto it = std::ranges::find_if(down, [](auto& e) { return e.name == "debug-hotkey-down"; });
  ASSERT_NE(it, down.end());
  EXPECT_EQ(util::dump_compact(it->payload), R"({"key":"Shift+A","mode":"ask"})");

  // The native listener ignores every key while the program is switched off: no press and no
  // release reaches the handlers, even once the dictation is over.
  ASSERT_TRUE(settle_processing());
  const auto downs = events_named("debug-hotkey-down"), ups = events_named("debug-hotkey-up");
  key(kFn, true);
  key(kFn, false);
  EXPECT_FALSE(recording());
  EXPECT_EQ(state_->active_native_mode->get(), std::nullopt);
  EXPECT_EQ(events_named("debug-hotkey-down"), downs);
  EXPECT_EQ(events_named("debug-hotkey-up"), ups);
}

TEST_F(Flow, RehotkeyingUnregistersLogsAndRoutes) {
  auto& mm = *state_->model_manager;
  ASSERT_TRUE(call("set_hotkey_for_mode", {{"mode", "translate"}, {"hotkey", "Shift+A"}}));
  EXPECT_TRUE(logged("Unregistered old Translate shortcut: fn+Shift"));
  EXPECT_TRUE(logged("Registered custom shortcut: Shift+A"));
  ASSERT_TRUE(call("set_hotkey_for_mode", {{"mode", "translate"}, {"hotkey", "fn+Control"}}));
  EXPECT_TRUE(logged("Unregistered old Translate shortcut: Shift+A"));
  EXPECT_TRUE(logged("Saved native-listener shortcut for Translate: fn+Control"));
  EXPECT_TRUE(shortcuts_->registered().empty());
  ASSERT_TRUE(call("set_hotkey_for_mode", {{"mode", "translate"}, {"hotkey", nullptr}}));
  EXPECT_EQ(mm.config().translate_hotkey, std::nullopt);
  // A shortcut that cannot be registered is stored, and the command answers with the failure so
  // that the page can show it.
  auto refused = call("set_hotkey_for_mode", {{"mode", "transcribe"}, {"hotkey", ""}});
  ASSERT_FALSE(refused) << "a shortcut that cannot be registered was reported as set";
  EXPECT_EQ(refused.error(), "Failed to register shortcut '': Couldn't register an empty shortcut");
  EXPECT_EQ(mm.config().transcribe_hotkey, "");
  EXPECT_TRUE(logged("Failed to register shortcut '': Couldn't register an empty shortcut"));

  EXPECT_EQ(call("set_hotkey_for_mode", {{"mode", "Translate"}, {"hotkey", "fn"}}).error(),
            "Invalid hotkey mode");
  EXPECT_EQ(util::dump_compact(*call("get_hotkey_config")),
            R"({"transcribe_hotkey":"","translate_hotkey":"fn+Shift","ask_hotkey":"fn+Ctrl"})");
  ASSERT_TRUE(call("set_custom_hotkey", {{"hotkey", nullptr}}));
  EXPECT_EQ(util::dump_compact(*call("get_hotkey_config")),
            R"({"transcribe_hotkey":null,"translate_hotkey":"fn+Shift","ask_hotkey":"fn+Ctrl"})");

  // The setup step's routing of stored texts.
  mm.set_ask_hotkey("CmdOrCtrl+Space");
  route_stored_hotkeys(app_, state_);
  EXPECT_TRUE(logged("Loaded native-listener shortcut for Translate: fn+Shift"));
  EXPECT_EQ(shortcuts_->registered(), std::vector<std::string>{"CmdOrCtrl+Space"});
}

TEST_F(Flow, DismissalCancelsTheRecordingAndReturnsToThePreviousApp) {
  key(kFn, true);
  advance(90ms);
  ASSERT_TRUE(recording());
  paint_all();  // the overlay shows, and the application in front is remembered
  audio_->pump("Mic", 4800);
  // The user clicked into another application meanwhile.
  workspace_->add_running({"Notes", "com.apple.Notes", 77});
  workspace_->set_frontmost(platform::RunningApp{"Notes", "com.apple.Notes", 77});
  ASSERT_TRUE(call("dismiss_overlay"));
  EXPECT_TRUE(logged("Overlay dismissed by user"));
  EXPECT_TRUE(logged("Recording cancelled via overlay dismiss"));
  EXPECT_FALSE(logged("recording stopped:"));
  EXPECT_FALSE(recording());
  EXPECT_EQ(state_->recording_mode->get(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return workspace_->activations().size() == 1; }));
  EXPECT_EQ(workspace_->activations()[0], "com.apple.TextEdit");
  EXPECT_EQ(overlay_scripts().back(), "updateState('hidden')");
  // The time limit is void.
  key(kFn, false);
  advance(200s);
  EXPECT_FALSE(logged("Recording limit warning"));
}

TEST_F(Flow, CommandsStartAndStopATranscribeRecording) {
  EXPECT_EQ(call("stop_recording_and_transcribe").error(), "Not recording");
  ASSERT_TRUE(call("start_recording"));
  EXPECT_TRUE(recording());
  EXPECT_EQ(state_->press_started_at->get(), std::nullopt);
  EXPECT_FALSE(script_seen("updateState"));  // no overlay
  ASSERT_TRUE(call("start_recording"));      // during a recording: nothing changes
  audio_->pump("Mic", 48000);
  ASSERT_GT(*call("recording_audio_level"), 0.5);
  ASSERT_TRUE(call("stop_recording_and_transcribe"));
  EXPECT_TRUE(logged("Dictation recording stopped: 0ms, 16000 samples"));
  // The stopped recording goes through the pipeline, whose output step waits on the clock (on
  // the main thread too), so the clock is moved on before the next command.
  ASSERT_TRUE(settle_processing());
  EXPECT_EQ(*call("recording_audio_level"), 0.0);
  EXPECT_EQ(events_named("debug-recording-start"), 1u);

  audio_->set_default(std::nullopt);
  EXPECT_EQ(call("start_recording").error(), "No input device found");
  EXPECT_FALSE(recording());
}

TEST_F(Flow, APressWhileTheResultPanelShowsShakesIt) {
  overlay::RESULT_SHOWING = true;
  platform::WindowDesc d;
  d.label = "result-overlay";
  d.visible = false;
  ASSERT_TRUE(shell_->create_window(d));
  key(kRightShift, true);
  key(kFn, true);
  advance(35ms);
  ASSERT_TRUE(logged("Result overlay shaken"));
  EXPECT_EQ(shell_->window("result-overlay")->scripts, std::vector<std::string>{"shakeOverlay()"});
  EXPECT_FALSE(recording());
}

TEST_F(Flow, CaptureModeReportsKeysToThePagesInsteadOfDictating) {
  ASSERT_TRUE(call("set_recording_hotkey", {{"recording", true}}));
  EXPECT_TRUE(logged("Hotkey recording mode: true"));
  EXPECT_EQ(key(kLeftShift, true), TapVerdict::Pass);
  key(kLeftShift, false);
  key(kFn, true);
  key(kRightShift, true);
  key(kFn, false);
  std::vector<std::string> got;
  for (const auto& e : shell_->emitted()) {
    if (e.name.starts_with("hotkey-record"))
      got.push_back(e.name + " " + util::dump_compact(e.payload));
  }
  const std::string none =
      R"({"shift":false,"control":false,"alt":false,"command":false,"left_shift":false,"right_shift":false,"left_control":false,"right_control":false,"left_alt":false,"right_alt":false,"left_command":false,"right_command":false})";
  const std::string right =
      R"({"shift":true,"control":false,"alt":false,"command":false,"left_shift":false,"right_shift":true,"left_control":false,"right_control":false,"left_alt":false,"right_alt":false,"left_command":false,"right_command":false})";
  EXPECT_EQ(got, (std::vector<std::string>{"hotkey-record-fn-down " + none,
                                           "hotkey-record-fn-down " + right,
                                           "hotkey-record-fn-up " + right}));
  EXPECT_FALSE(recording());
  EXPECT_EQ(state_->pending_native_press->get(), std::nullopt);
}

TEST_F(Flow, ARecorderMountedWhileTheHotkeyIsHeldLeavesItsReleaseToStopTheRecording) {
  key(kFn, true);
  advance(90ms);
  ASSERT_TRUE(recording());
  // A view with shortcut recorders mounts: each switches capture off, which it is already.
  ASSERT_TRUE(call("set_recording_hotkey", {{"recording", false}}));
  advance(600ms);
  key(kFn, false);
  EXPECT_TRUE(eventually([&] { return !recording(); })) << "the release did not stop the recording";
  EXPECT_TRUE(eventually_logged("Dictation recording stopped"));
}

TEST_F(Flow, APressOnTheOtherPathDuringTheHandOffToProcessingStartsNothing) {
  ASSERT_TRUE(call("set_hotkey_for_mode", {{"mode", "ask"}, {"hotkey", "Shift+A"}}));
  key(kFn, true);
  advance(90ms);
  ASSERT_TRUE(recording());
  advance(600ms);
  // The global shortcut is pressed while the stop path is inside the recorder's stop, holding
  // the recording flag: its handler is queued on the main thread before anything the pipeline
  // posts, and reads the flags once the stop path lets go of the recording flag. The stop path
  // is then held, past that point, until the press has been handled, so the press reads the
  // flags exactly as the hand-off left them, whatever the two threads' timing.
  std::atomic<bool> pressed{false}, held{false}, handled{false};
  log_.set_hook([&](const testing::LogCapture::Line& line) {
    if (line.message.starts_with("Recording stopped, ") && !pressed.exchange(true)) {
      EXPECT_TRUE(shortcuts_->press("Shift+A"));
    } else if (line.message.find(" recording stopped: ") != std::string::npos && pressed.load() &&
               !held.exchange(true)) {
      handled = eventually([&] {
        return logged("hotkey press ignored \u2014 still processing") ||
               events_named("debug-recording-start") > 1;
      });
    }
  });
  key(kFn, false);  // a hold: the listener's consumer thread stops the recording
  ASSERT_TRUE(eventually([&] { return held.load(); })) << "the stop path never got past the stop";
  log_.set_hook(nullptr);
  EXPECT_TRUE(handled) << "the press was not handled within 5 s";
  EXPECT_TRUE(logged("Hold mode (0.60s)"));
  EXPECT_TRUE(eventually_logged("hotkey press ignored \u2014 still processing"));
  EXPECT_FALSE(recording());
  EXPECT_EQ(events_named("debug-recording-start"), 1u);
  ASSERT_TRUE(shortcuts_->release("Shift+A"));
  shell_->run_sync([] {});
}

TEST_F(Flow, APressDuringAModelLoadGetsTheHintAndHoldsUpNoCommand) {
  // Fn alone starts at once when no other mode has a fn hotkey.
  ASSERT_TRUE(call("set_hotkey_for_mode", {{"mode", "translate"}, {"hotkey", "Shift+A"}}));
  ASSERT_TRUE(call("set_hotkey_for_mode", {{"mode", "ask"}, {"hotkey", "Shift+B"}}));
  // A load holds the recognizer's lock throughout, and drops the model it replaces first.
  std::promise<void> locked, done;
  auto loading = std::async(std::launch::async, [&] {
    auto recognizer = state_->recognizer->lock();
    recognizer->unload();
    locked.set_value();
    done.get_future().wait_for(60s);
  });
  locked.get_future().wait();

  key(kFn, true);  // on the listener's consumer thread, under the active native mode
  EXPECT_TRUE(logged("No STT model loaded \u2014 showing hint"));
  EXPECT_TRUE(script_seen("updateState(\"no-model\", undefined, "));
  ASSERT_TRUE(shortcuts_->press("Shift+A"));  // on the main thread
  auto answered = [&](std::string name, util::Json args) {
    auto f = shell_->invoke("overlay", name, std::move(args));
    bool ready = f.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(ready) << name << " waited for the model load";
    return ready;
  };
  EXPECT_TRUE(answered("set_hotkey_for_mode", {{"mode", "ask"}, {"hotkey", "Shift+C"}}));
  EXPECT_TRUE(answered("set_recording_hotkey", {{"recording", false}}));
  EXPECT_TRUE(answered("dismiss_overlay", util::Json::object()));
  EXPECT_TRUE(answered("set_app_enabled", {{"enabled", false}}));
  EXPECT_FALSE(recording());

  done.set_value();
  loading.get();
  key(kFn, false);
}

class Listener : public testing::FlowFixture {
 protected:
  Listener() { start_listener_ = false; }
};

TEST_F(Listener, RestartsAfterItsTapEndsAndReEnablesADisabledTap) {
  ASSERT_EQ(*call("ensure_fn_key_listener"), util::Json(true));
  ASSERT_TRUE(input_->wait_until_tap_running(10s));
  EXPECT_TRUE(eventually_logged("CGEventTap installed for fn key interception at HID level"));
  ASSERT_EQ(*call("ensure_fn_key_listener"), util::Json(true));
  EXPECT_TRUE(logged("Fn key listener already running; skipping reinitialization"));

  input_->disable_tap();
  EXPECT_TRUE(input_->tap_enabled());
  EXPECT_EQ(key(kFn, true), TapVerdict::Swallow);
  key(kFn, false);

  input_->end_tap();
  ASSERT_TRUE(eventually([&] { return !state_->fn_listener_running->load(); }));
  EXPECT_TRUE(eventually_logged("Fn key event consumer thread exiting"));
  EXPECT_TRUE(eventually_logged("Fn key listener run loop exited"));
  ASSERT_EQ(*call("ensure_fn_key_listener"), util::Json(true));
  ASSERT_TRUE(input_->wait_until_tap_running(10s));

  input_->end_tap();
  ASSERT_TRUE(eventually([&] { return !state_->fn_listener_running->load(); }));
}

TEST_F(Listener, ATapThatCannotBeSetUpClearsTheRunningFlagAndMayBeStartedAgain) {
  struct Case {
    platform::TapFailure failure;
    std::string_view line;
  };
  const Case cases[] = {{platform::TapFailure::CreateTap, "Failed to create CGEventTap"},
                        {platform::TapFailure::RunLoopSource, "Failed to create run loop source"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    input_->set_tap_failure(c.failure);
    (void)call("ensure_fn_key_listener");
    ASSERT_TRUE(eventually([&] { return !state_->fn_listener_running->load(); }));
    EXPECT_TRUE(eventually_logged(c.line));
    EXPECT_FALSE(input_->tap_running());
    // Once the tap can be set up, the next start succeeds.
    input_->set_tap_failure(std::nullopt);
    ASSERT_EQ(*call("ensure_fn_key_listener"), util::Json(true));
    ASSERT_TRUE(input_->wait_until_tap_running(10s));
    EXPECT_TRUE(state_->fn_listener_running->load());
    input_->end_tap();
    ASSERT_TRUE(eventually([&] { return !state_->fn_listener_running->load(); }));
  }
}

TEST_F(Listener, AnUntrustedProcessPromptsWaitsASecondAndTriesAnyway) {
  accessibility_->set_trusted(false);
  auto answer = std::async(std::launch::async, [&] { return call("ensure_fn_key_listener"); });
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  advance(1s);
  ASSERT_EQ(*answer.get(), util::Json(true));
  EXPECT_EQ(accessibility_->prompts(), 1);
  EXPECT_TRUE(logged("Accessibility permission not granted. Prompting user..."));
  EXPECT_TRUE(logged("Accessibility permission still not granted."));
  EXPECT_TRUE(input_->wait_until_tap_running(10s));
}

}  // namespace
}  // namespace quelvo
