#pragma once
// The dictation flow on the virtual desktop: a running shell with the command bridge, the status
// overlay with its page reported ready, the native listener on the virtual key tap, a default
// microphone, and virtual time. A key is handled by the listener before `key` returns, and the
// delayed tasks due within an `advance` have run before it returns; so has what either posted to
// the main thread.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "lib/app_state.h"
#include "lib/commands.h"
#include "lib/native_hotkeys.h"
#include "log/log.h"
#include "overlay/click_capture.h"
#include "overlay/overlay.h"
#include "overlay/result_state.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_audio.h"
#include "platform/virtual/virtual_desktop.h"
#include "platform/virtual/virtual_shell.h"
#include "testing/audio_fixtures.h"
#include "testing/log_capture.h"
#include "testing/shell_loop.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace quelvo::testing {

// A fresh virtual clock per test. Earlier clocks stay alive: threads that an earlier test left
// asleep on one sleep on forever instead of waking on a freed clock or on this test's time.
inline std::shared_ptr<util::ManualClock> fresh_manual_clock() {
  // Never destroyed: sleepers may still wait on these clocks when the program ends.
  static auto* kept = new std::vector<std::shared_ptr<util::ManualClock>>();
  kept->push_back(std::make_shared<util::ManualClock>());
  return kept->back();
}

class FlowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = fresh_manual_clock();
    util::set_clock(clock_);
    auto p = platform::create("virtual");
    ASSERT_TRUE(p);
    platform_ = *p;
    platform::install(platform_);
    shell_ = std::static_pointer_cast<platform::VirtualShell>(platform_->shell);
    input_ = std::static_pointer_cast<platform::VirtualInput>(platform_->input);
    shortcuts_ =
        std::static_pointer_cast<platform::VirtualGlobalShortcut>(platform_->global_shortcut);
    workspace_ = std::static_pointer_cast<platform::VirtualWorkspace>(platform_->workspace);
    audio_ = std::static_pointer_cast<platform::VirtualAudioHost>(platform_->audio_host);
    accessibility_ =
        std::static_pointer_cast<platform::VirtualAccessibility>(platform_->accessibility);
    reset_overlay_statics();

    state_ = std::make_shared<AppState>();
    state_->model_manager = model_manager::ModelManager::open(dir_.path());
    // A real synthetic SenseVoice model, so a press finds a loaded recognizer.
    auto loaded = state_->recognizer->lock()->load_model(
        "sensevoice-test",
        std::filesystem::path(QUELVO_SPEECH_FIXTURES_DIR) / "models" / "sense_voice");
    ASSERT_TRUE(loaded) << loaded.error();
    auto wav = dir_ / "mic.wav";
    ASSERT_TRUE(platform::write_wav(wav, tone(48000, 2, platform::SampleFormat::F32, 4.0)));
    ASSERT_TRUE(audio_->add_wav_device("Mic", wav));
    audio_->set_default("Mic");
    app_ = AppHandle{platform_};

    commands::Context context{app_, state_};
    shell_->set_command_handler([context, this](platform::Invocation& inv) {
      return commands::invoke_handler(context, inv, pool_);
    });
    loop_.emplace(*shell_, [this]() -> Status {
      overlay::ensure_overlay_window(app_.platform);
      if (start_listener_) ensure_native_fn_listener(app_, state_);
      return {};
    });
    ASSERT_TRUE(loop_->running());
    if (start_listener_) {
      ASSERT_TRUE(input_->wait_until_tap_running(std::chrono::seconds(10)));
    }
    if (page_ready_) {
      ASSERT_TRUE(call("overlay_ready"));
    }
  }

  void TearDown() override {
    // A dictation still being processed runs to its end before the desktop goes away.
    EXPECT_TRUE(settle_processing());
    input_->end_tap();
    loop_.reset();
    // The handler holds the platform that holds the shell: let go of it, so a test that sets the
    // fixture up again leaves no cycle behind.
    shell_->set_command_handler({});
  }

  static void reset_overlay_statics() {
    overlay::OVERLAY_READY = false;
    overlay::PENDING_OVERLAY_STATE.set(std::nullopt);
    overlay::LAST_FRONTMOST_APP_BUNDLE_ID.set(std::nullopt);
    overlay::LAST_OVERLAY_TARGET_POS.set(std::nullopt);
    overlay::RESULT_SHOWING = false;
    overlay::OVERLAY_SHAPE_HELD = false;
    overlay::RESULT_SHAPE_HELD = false;
  }

  // Invokes a command as a page would; what the command posted to the main thread has run when
  // this returns.
  Result<util::Json> call(std::string name, util::Json args = util::Json::object()) {
    auto f = shell_->invoke("overlay", std::move(name), std::move(args));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("timeout");
    auto answer = f.get();
    drain();
    return answer;
  }
  // Waits (bounded) until the main thread has run what other threads posted to it: the window
  // changes, scripts and events that the shell posts for them.
  void drain() {
    if (loop_) loop_->drain(clock_.get());
  }

  // Key codes: 63 fn, 56/60 left/right shift, 59/62 left/right control, 58/61 option.
  platform::TapVerdict key(std::int64_t code, bool down) {
    if (down)
      held_.insert(code);
    else
      held_.erase(code);
    std::uint64_t flags = 0;
    for (auto c : held_) {
      if (c == 56 || c == 60) flags |= platform::kFlagShift;
      if (c == 59 || c == 62) flags |= platform::kFlagControl;
      if (c == 58 || c == 61) flags |= platform::kFlagAlternate;
      if (c == 54 || c == 55) flags |= platform::kFlagCommand;
      if (c == 63) flags |= platform::kFlagSecondaryFn;
    }
    auto v = input_->inject({platform::kEventFlagsChanged, code, flags, 0});
    EXPECT_TRUE(v.has_value());
    // The key has been handled once this returns, so a test may assert that it changed nothing.
    if (input_->tap_running()) {
      EXPECT_TRUE(fn_key::wait_until_reports_handled(std::chrono::seconds(10)))
          << "the listener did not handle key " << code << " within 10 s";
    }
    drain();
    return v.value_or(platform::TapVerdict::Pass);
  }

  // Waits (bounded, real time) for a condition that another thread brings about.
  template <typename F>
  bool eventually(F&& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool logged(std::string_view text) { return log_.logged(text); }
  bool eventually_logged(std::string_view text) {
    return eventually([&] { return logged(text); });
  }
  bool recording() { return state_->is_recording->get(); }
  std::vector<std::string> overlay_scripts() {
    auto w = shell_->window("overlay");
    return w ? w->scripts : std::vector<std::string>{};
  }
  // The overlay page's side: confirms the paint of every state it has been sent.
  void paint_all() {
    for (auto& s : overlay_scripts()) {
      auto comma = s.rfind(", ");
      if (s.starts_with("updateState") && comma != std::string::npos && s.back() == ')') {
        auto token = std::stoull(s.substr(comma + 2, s.size() - comma - 3));
        ASSERT_TRUE(call("overlay_state_painted", {{"token", token}}));
      }
    }
  }
  // The result page's side: confirms the paint of every show it has been sent.
  void paint_results() {
    auto w = shell_->window("result-overlay");
    if (!w) return;
    for (auto& s : w->scripts) {
      auto at = s.rfind("show(");
      if (at == std::string::npos || !s.ends_with(");") || s.size() - at <= 7) continue;
      auto token = std::stoull(s.substr(at + 5, s.size() - at - 7));
      ASSERT_TRUE(call("result_overlay_state_painted", {{"token", token}}));
    }
  }
  // The overlay's latest state: the last updateState script. The button scripts that a hover
  // loop's clean-up sends may follow it.
  std::string last_overlay_state() {
    auto scripts = overlay_scripts();
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      if (it->starts_with("updateState")) return *it;
    }
    return {};
  }
  bool script_seen(std::string_view prefix) {
    for (const auto& s : overlay_scripts()) {
      if (s.starts_with(prefix)) return true;
    }
    return false;
  }
  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : shell_->emitted()) n += e.name == name;
    return n;
  }
  // Moves virtual time on in small steps until no dictation is being processed any more (the
  // key-event gaps and the paste wait run on the clock).
  bool settle_processing(util::Duration step = std::chrono::milliseconds(8)) {
    // A stop on another thread (a key still on its way to the listener, a shortcut on the main
    // thread) may set the flag a moment later, so it must stay clear for a while before the
    // dictation counts as over.
    int clear_in_a_row = 0;
    for (int i = 0; i < 4000 && clear_in_a_row < 20; ++i) {
      clear_in_a_row = state_->is_processing->load() ? 0 : clear_in_a_row + 1;
      clock_->advance(step);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // The dictation's last events and window changes went through the main thread.
    drain();
    return clear_in_a_row >= 20;
  }
  // Moves virtual time on; the delayed tasks that fall due, and what they posted to the main
  // thread, have run before this returns.
  void advance(util::Duration d) {
    clock_->advance(d);
    drain();
  }

  bool start_listener_ = true;
  bool page_ready_ = true;
  TempDir dir_;
  std::shared_ptr<util::ManualClock> clock_;
  std::shared_ptr<platform::Platform> platform_;
  std::shared_ptr<platform::VirtualShell> shell_;
  std::shared_ptr<platform::VirtualInput> input_;
  std::shared_ptr<platform::VirtualGlobalShortcut> shortcuts_;
  std::shared_ptr<platform::VirtualWorkspace> workspace_;
  std::shared_ptr<platform::VirtualAudioHost> audio_;
  std::shared_ptr<platform::VirtualAccessibility> accessibility_;
  std::shared_ptr<AppState> state_;
  AppHandle app_;
  commands::AsyncWorkers pool_{"test", 2};
  std::optional<ShellLoop> loop_;
  std::set<std::int64_t> held_;
  LogCapture log_;
};

}  // namespace quelvo::testing
