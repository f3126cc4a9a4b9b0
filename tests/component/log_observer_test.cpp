// The test observer of the logger: replacing it waits for the calls under way, so a test may free
// what its observer uses as soon as set_observer returns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "log/log.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;

TEST(LogObserver, RemovingItWaitsForTheCallUnderWay) {
  // The observer's call on another thread holds on until set_observer(nullptr) has returned, or
  // for at most a second. set_observer must not return while the call is still running.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool removed = false;
  bool removed_during_call = false;
  log::set_observer([&](log::Level, std::string_view, std::string_view message) {
    if (message != "held call") return;
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    removed_during_call = changed.wait_for(lock, 1s, [&] { return removed; });
  });
  std::thread logger([] { log::info(log::kTargetApp, "held call"); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }))
        << "the observer was not called within 10 s";
  }
  log::set_observer(nullptr);
  {
    std::lock_guard lock(mutex);
    removed = true;
    changed.notify_all();
  }
  logger.join();
  EXPECT_FALSE(removed_during_call) << "set_observer(nullptr) returned while a call was running";

  // Nothing reaches a removed observer.
  std::atomic<int> calls = 0;
  log::set_observer([&](log::Level, std::string_view, std::string_view) { ++calls; });
  log::info(log::kTargetApp, "seen");
  log::set_observer(nullptr);
  log::info(log::kTargetApp, "not seen");
  EXPECT_EQ(calls.load(), 1);
}

TEST(LogObserver, AnObserverMayReplaceItselfAndLog) {
  std::atomic<int> second_calls = 0;
  log::set_observer([&](log::Level, std::string_view, std::string_view message) {
    if (message != "replace") return;
    log::set_observer([&](log::Level, std::string_view, std::string_view) { ++second_calls; });
    log::info(log::kTargetApp, "from inside the first observer");
  });
  // Run on a thread of its own so that a deadlock fails the test instead of hanging it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done] {
    log::info(log::kTargetApp, "replace");
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready)
      << "an observer that replaced the observer did not return within 10 s";
  log::set_observer(nullptr);
  EXPECT_EQ(second_calls.load(), 1);
}

}  // namespace
}  // namespace quelvo
