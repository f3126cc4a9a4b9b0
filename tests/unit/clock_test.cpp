#include <gtest/gtest.h>

#include <unistd.h>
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
  // The first post starts the timer thread, which can take longer than the gaps between the due
  // times in an instrumented or loaded run; a task that holds the timer until the three are
  // posted keeps that start out of the way, so the three posts follow each other closely.
  std::promise<void> posted;
  clock.post_delayed(std::chrono::milliseconds(0), [all = posted.get_future().share()] {
    (void)all.wait_for(std::chrono::seconds(10));
  });
  // Posted latest-due first, 100 ms apart.
  clock.post_delayed(std::chrono::milliseconds(200), note(3));
  clock.post_delayed(std::chrono::milliseconds(100), note(2));
  clock.post_delayed(std::chrono::milliseconds(0), note(1));
  posted.set_value();
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// A clock whose sleeps last until the test opens the gate, and which records its destruction.
std::atomic<bool> GATE_CLOCK_GONE = false;
class GateClock final : public Clock {
 public:
  explicit GateClock(std::shared_future<void> gate, std::promise<void>& asleep)
      : gate_(std::move(gate)), asleep_(asleep) {}
  ~GateClock() override { GATE_CLOCK_GONE = true; }
  Instant now() override { return SteadyClock::now(); }
  void sleep_until(Instant) override {
    asleep_.set_value();
    gate_.wait();
  }
  void post_delayed(Duration, Task) override {}

 private:
  std::shared_future<void> gate_;
  std::promise<void>& asleep_;
};

// A thread that sleeps through the process-wide clock keeps the clock it sleeps on, even when a
// test installs another one meanwhile; the replaced clock goes when the sleep returns.
TEST(ProcessClock, AReplacedClockLivesUntilTheCallsOnItReturn) {
  std::promise<void> open, asleep;
  set_clock(std::make_shared<GateClock>(open.get_future().share(), asleep));
  std::thread sleeper([] { clock().sleep_for(std::chrono::seconds(1)); });
  ASSERT_EQ(asleep.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the sleeper never slept on the installed clock";
  set_clock(std::make_shared<RealClock>());
  EXPECT_FALSE(GATE_CLOCK_GONE)
      << "the replaced clock was destroyed under a thread that sleeps on it";
  open.set_value();
  sleeper.join();
  EXPECT_TRUE(GATE_CLOCK_GONE);
}

// Reports a call that reaches it after its destruction: the process ends with status 3.
std::atomic<bool> PROBE_CLOCK_GONE = false;
class ProbeClock final : public Clock {
 public:
  ~ProbeClock() override {
    PROBE_CLOCK_GONE = true;
    // Gives the thread that keeps asking for the time the moment to reach the destroyed clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Instant now() override {
    if (PROBE_CLOCK_GONE) ::_exit(3);
    return SteadyClock::now();
  }
  void sleep_until(Instant) override {}
  void post_delayed(Duration, Task) override {}
};

// Detached threads may ask for the time while the process ends: the process-wide clock is still
// there after the static objects have gone.
TEST(ProcessClock, ServesThreadsWhileTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_clock(std::make_shared<ProbeClock>());
        std::thread([] {
          for (;;) (void)clock().now();
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quelvo::util
