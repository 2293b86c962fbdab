/*
 * Checks on a real thread that lowering priority reaches only the worker that asks, not the thread
 * that started it.
 */
#include "platform/priority.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/testing/thread_stat.h"

namespace morvel::platform {
namespace {

TEST(PriorityTest, LoweringChangesTheCallingThreadOnly) {
  const int before = testing::read_thread_stat(::gettid()).nice;
  // -100 is no niceness, so a worker that never wrote it fails the check.
  int lowered_nice = -100;
  std::thread worker([&] {
    ASSERT_TRUE(lower_thread_priority());
    lowered_nice = testing::read_thread_stat(::gettid()).nice;
  });
  worker.join();
  EXPECT_EQ(lowered_nice, kBackgroundNice);
  EXPECT_EQ(testing::read_thread_stat(::gettid()).nice, before) << "the calling thread's siblings keep theirs";
}

}  // namespace
}  // namespace morvel::platform
