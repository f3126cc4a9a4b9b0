#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

TEST(ManualClock, AnAdvanceRunsTheDueTasksInOrderEachAtItsOwnTime) {
  ManualClock clock;
  const Instant start = clock.now();
  std::vector<std::pair<std::string, Duration>> ran;
  auto note = [&](std::string name) {
    return [&, name] { ran.emplace_back(name, clock.now() - start); };
  };
  clock.post_delayed(std::chrono::seconds(170), [&] {
    note("warning")();
    clock.post_delayed(std::chrono::seconds(10), note("limit"));
  });
  clock.post_delayed(std::chrono::milliseconds(90), note("press"));
  clock.post_delayed(std::chrono::milliseconds(90), note("second press"));
  clock.advance(std::chrono::milliseconds(89));
  EXPECT_TRUE(ran.empty());
  clock.advance(std::chrono::seconds(180));
  using std::chrono::milliseconds, std::chrono::seconds;
  const std::vector<std::pair<std::string, Duration>> want = {{"press", milliseconds(90)},
                                                              {"second press", milliseconds(90)},
                                                              {"warning", seconds(170)},
                                                              {"limit", seconds(180)}};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(clock.now() - start, seconds(180) + milliseconds(89));
  EXPECT_EQ(clock.pending_tasks(), 0u);
}

TEST(RealClock, PostedTasksRunInOrderOnOneTimerThread) {
  RealClock clock;
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> last;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
      threads.insert(std::this_thread::get_id());
      if (n == 3) last.set_value();
    };
  };
  clock.post_delayed(std::chrono::milliseconds(30), note(3));
  clock.post_delayed(std::chrono::milliseconds(10), note(2));
  clock.post_delayed(std::chrono::milliseconds(0), note(1));
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace quelvo::util
