/*
 * Checks two ways of handing values between threads: a bounded queue that refuses a send when full
 * or closed but still gives out what it holds before reporting the end, and a slot that keeps its
 * first value.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util/channel.h"

namespace quelvo::util {
namespace {

TEST(BoundedChannel, DropsWhenFullAndDrainsInOrderAfterClose) {
  BoundedChannel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full: dropped, the producer never blocks
  ch.close();
  EXPECT_FALSE(ch.try_send(4));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(BoundedChannel, ReceiverWakesForItemsFromAnotherThread) {
  // The 100 items exceed the capacity of 64, so a send may be refused; the producer then yields
  // and retries the same number, which keeps the sequence complete.
  BoundedChannel<int> ch(64);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      while (!ch.try_send(i)) std::this_thread::yield();
    }
    ch.close();
  });
  int expected = 0;
  while (auto v = ch.recv()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
}

TEST(OneSlot, CarriesTheFirstValueOnly) {
  OneSlot<std::string> slot;
  std::thread t([&] {
    slot.put("first");
    slot.put("second");
  });
  EXPECT_EQ(slot.take(), "first");
  t.join();
  OneSlot<int> empty;
  EXPECT_EQ(empty.take_for(std::chrono::milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace quelvo::util
