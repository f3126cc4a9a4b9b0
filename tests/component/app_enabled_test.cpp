// Switching the program off and on again, through each way it is done.
#include "lib/recording.h"
#include "lib/tray.h"
#include "platform/virtual/virtual_status_bar.h"
#include "testing/flow_fixture.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using platform::TapVerdict;
constexpr std::int64_t kFn = 63, kRightShift = 60;

// A way of switching the program on and off, and the end of its log line.
struct EntryPoint {
  const char* name;
  bool from_menu;
  const char* log_suffix;
};
// The settings page's command, and the status-bar menu's toggle.
constexpr EntryPoint kCommand{"SettingsCommand", false, " (from settings UI)"};
constexpr EntryPoint kStatusBar{"StatusBarToggle", true, ""};
void PrintTo(const EntryPoint& e, std::ostream* os) {
  *os << e.name;
}

class SwitchingOff : public testing::FlowFixture, public ::testing::WithParamInterface<EntryPoint> {
 protected:
  void SetUp() override {
    FlowFixture::SetUp();
    Status built;
    shell_->run_sync([&] { built = setup_tray(app_, state_); });
    ASSERT_TRUE(built) << built.error();
  }
  void set_enabled(bool enabled) {
    if (!GetParam().from_menu) {
      ASSERT_EQ(*call("set_app_enabled", {{"enabled", enabled}}), util::Json(nullptr));
    } else {
      auto bar = std::static_pointer_cast<platform::VirtualStatusBar>(platform_->status_bar);
      ASSERT_EQ(state_->app_enabled->load(), !enabled) << "the toggle flips the state";
      ASSERT_TRUE(bar->select(kTrayId, "toggle"));
    }
    // Either way the menu offers the opposite.
    auto icon =
        std::static_pointer_cast<platform::VirtualStatusBar>(platform_->status_bar)->icon(kTrayId);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->menu[1].text, enabled ? "Disable Quelvo" : "Enable Quelvo");
  }
  bool logged_switch(const char* state) {
    return logged(std::string("Quelvo ") + state + GetParam().log_suffix);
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
  EXPECT_EQ(events_named("app-enabled-changed"), 1u);
  EXPECT_TRUE(logged_switch("disabled"));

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
  EXPECT_EQ(events_named("app-enabled-changed"), 2u);
  EXPECT_TRUE(logged_switch("enabled"));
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
