#include "core/channel.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvel
