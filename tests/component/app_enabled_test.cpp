// Switching the program off from the settings page.
#include "testing/flow_fixture.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kFn = 63;

class AppEnabled : public testing::FlowFixture {};

TEST_F(AppEnabled, SwitchingOffEndsARecordingAndIsAnnounced) {
  key(kFn, true);
  advance(90ms);
  ASSERT_TRUE(eventually([&] { return *state_->is_recording->lock(); }));

  ASSERT_EQ(*call("set_app_enabled", {{"enabled", false}}), util::Json(nullptr));
  EXPECT_FALSE(*state_->is_recording->lock());
  EXPECT_EQ(*call("get_app_enabled"), util::Json(false));
  EXPECT_EQ(events_named("app-enabled-changed"), 1u);
  EXPECT_TRUE(logged("Quelvo disabled (from settings UI)"));
  EXPECT_TRUE(logged("Recording cancelled via overlay dismiss"));

  // While off, the native listener ignores the Fn key.
  key(kFn, false);
  key(kFn, true);
  EXPECT_FALSE(state_->pending_native_press->get().has_value());

  ASSERT_EQ(*call("set_app_enabled", {{"enabled", true}}), util::Json(nullptr));
  EXPECT_TRUE(logged("Quelvo enabled (from settings UI)"));
  EXPECT_EQ(events_named("app-enabled-changed"), 2u);
}

TEST_F(AppEnabled, SwitchingOffVoidsADelayedPress) {
  key(kFn, true);
  ASSERT_TRUE(eventually([&] { return state_->pending_native_press->get().has_value(); }));
  ASSERT_TRUE(call("set_app_enabled", {{"enabled", false}}));
  EXPECT_FALSE(state_->pending_native_press->get().has_value());
  advance(90ms);
  EXPECT_FALSE(*state_->is_recording->lock());
}

}  // namespace
}  // namespace quelvo
