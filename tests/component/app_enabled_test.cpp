// Switching the program off and on again, through each way it is done.
#include "lib/recording.h"
#include "testing/flow_fixture.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using platform::TapVerdict;
constexpr std::int64_t kFn = 63, kRightShift = 60;

// A way of switching the program on and off, and whether it announces the change itself.
struct EntryPoint {
  const char* name;
  bool announces;
};
// The settings page's command, and the flag with the clean-up of the dictation as the status-bar
// toggle sets it.
constexpr EntryPoint kCommand{"SettingsCommand", true};
constexpr EntryPoint kStatusBar{"StatusBarToggle", false};
void PrintTo(const EntryPoint& e, std::ostream* os) {
  *os << e.name;
}

class SwitchingOff : public testing::FlowFixture, public ::testing::WithParamInterface<EntryPoint> {
 protected:
  void set_enabled(bool enabled) {
    if (GetParam().announces) {
      ASSERT_EQ(*call("set_app_enabled", {{"enabled", enabled}}), util::Json(nullptr));
      return;
    }
    state_->app_enabled->store(enabled);
    if (!enabled) cancel_dictation_for_disabled_app(app_, state_);
  }
};

TEST_P(SwitchingOff, EndsARecordingVoidsAPendingPressAndLeavesFnToTheSystem) {
  key(kFn, true);
  advance(90ms);
  ASSERT_TRUE(recording());

  set_enabled(false);
  EXPECT_FALSE(recording());
  EXPECT_TRUE(logged("Overlay dismissed by app disabled"));
  EXPECT_TRUE(logged("Recording cancelled via overlay dismiss"));
  EXPECT_EQ(*call("get_app_enabled"), util::Json(false));
  EXPECT_EQ(events_named("app-enabled-changed"), GetParam().announces ? 1u : 0u);
  EXPECT_EQ(logged("Quelvo disabled (from settings UI)"), GetParam().announces);

  // While off, the native listener ignores the keys, and fn reaches the other applications,
  // alone and with a modifier, also while the settings page records a shortcut.
  const auto downs = events_named("debug-hotkey-down"), ups = events_named("debug-hotkey-up");
  EXPECT_EQ(key(kFn, false), TapVerdict::Pass);
  EXPECT_EQ(key(kFn, true), TapVerdict::Pass);
  EXPECT_EQ(key(kRightShift, true), TapVerdict::Pass);
  EXPECT_EQ(key(kRightShift, false), TapVerdict::Pass);
  EXPECT_FALSE(state_->pending_native_press->get().has_value());
  EXPECT_EQ(state_->active_native_mode->get(), std::nullopt);
  EXPECT_EQ(events_named("debug-hotkey-down"), downs);
  EXPECT_EQ(events_named("debug-hotkey-up"), ups);
  state_->hotkey_recording->store(true);
  EXPECT_EQ(key(kFn, false), TapVerdict::Pass);
  EXPECT_EQ(key(kFn, true), TapVerdict::Pass);
  EXPECT_EQ(events_named("hotkey-record-fn-up"), 1u);
  EXPECT_EQ(events_named("hotkey-record-fn-down"), 1u);
  state_->hotkey_recording->store(false);
  EXPECT_EQ(key(kFn, false), TapVerdict::Pass);

  set_enabled(true);
  EXPECT_EQ(*call("get_app_enabled"), util::Json(true));
  EXPECT_EQ(events_named("app-enabled-changed"), GetParam().announces ? 2u : 0u);
  EXPECT_EQ(logged("Quelvo enabled (from settings UI)"), GetParam().announces);
  EXPECT_EQ(key(kFn, true), TapVerdict::Swallow);

  // A press still waiting for its delay is void.
  ASSERT_TRUE(state_->pending_native_press->get().has_value());
  set_enabled(false);
  EXPECT_FALSE(state_->pending_native_press->get().has_value());
  advance(90ms);
  EXPECT_FALSE(recording());
  EXPECT_EQ(events_named("debug-hotkey-down"), downs);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, SwitchingOff, ::testing::Values(kCommand, kStatusBar),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelvo
