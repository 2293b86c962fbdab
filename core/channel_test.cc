#include "core/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace morvel {
namespace {

TEST(BoundedChannel, DropsWhatDoesNotFitAndTakesAgainOnceRoomIsMade) {
  auto [tx, rx] = make_bounded_channel<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_FALSE(tx.send(3));  // full: dropped, not queued
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.send(4));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, UnboundedTakesEverythingAndEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  int received = 0;
  while (rx.recv()) ++received;
  EXPECT_EQ(received, 1000);
}

// The writer of a transport waits for lines without taking them, so that
// another thread may take them under a lock they share.
TEST(Channel, WaitLeavesTheItemQueuedAndEndsWithTheLastSender) {
  auto [tx, rx] = make_channel<int>();
  std::thread later([tx = std::move(tx)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(7);
  });
  EXPECT_TRUE(rx.wait());
  EXPECT_EQ(rx.try_recv(), 7);
  later.join();  // the sender is gone with the thread
  EXPECT_FALSE(rx.wait());
}

}  // namespace
}  // namespace morvel
