#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/clock.h"

namespace quelvo::util {
namespace {

TEST(ManualClock, SleepersWakeOnlyWhenVirtualTimePassesTheirDeadline) {
  ManualClock clock;
  std::atomic<int> woke{0};
  std::thread short_sleeper([&] {
    clock.sleep_for(std::chrono::milliseconds(35));
    woke |= 1;
  });
  std::thread long_sleeper([&] {
    clock.sleep_for(std::chrono::seconds(180));
    woke |= 2;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(std::chrono::milliseconds(34));
  EXPECT_EQ(clock.sleepers(), 2);
  clock.advance(std::chrono::milliseconds(1));
  short_sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  clock.advance(std::chrono::seconds(180));
  long_sleeper.join();
  EXPECT_EQ(woke.load(), 3);
}

}  // namespace
}  // namespace quelvo::util
