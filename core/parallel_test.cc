/*
 * Checks run_in_parallel. Every part runs exactly once, part 0 on the calling thread, the others
 * on threads carrying the given name, and all of them running at the same time. Zero parts run
 * nothing, and a single part stays on the caller.
 */
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread_name.h"

namespace morvel {
namespace {

// Every part runs once, all of them at the same time: each waits until all
// have started, which a run one after another would never see.
TEST(RunInParallel, RunsEveryPartOnceAllAtOnce) {
  constexpr size_t kParts = 4;
  std::mutex lock;
  std::condition_variable arrived;
  size_t started = 0;
  std::vector<int> runs(kParts, 0);
  std::vector<std::thread::id> threads(kParts);
  std::vector<std::string> names(kParts);
  bool all_met = true;
  // `started` is guarded by the lock, together with the vectors each part fills in.
  run_in_parallel(kParts, "parallel-test", [&](size_t part) {
    std::unique_lock guard(lock);
    ++runs[part];
    threads[part] = std::this_thread::get_id();
    names[part] = thread_name();
    ++started;
    arrived.notify_all();
    // Each part waits until all four have counted themselves. Run one after another, the first
    // part would wait out the ten seconds and set all_met to false.
    if (!arrived.wait_for(guard, std::chrono::seconds(10), [&] { return started == kParts; })) all_met = false;
  });
  EXPECT_TRUE(all_met);
  EXPECT_EQ(runs, std::vector<int>(kParts, 1));
  // Part 0 must run on the thread that called run_in_parallel.
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  for (size_t part = 1; part < kParts; ++part) {
    EXPECT_NE(threads[part], std::this_thread::get_id());
    EXPECT_EQ(names[part], "parallel-test");
  }
}

TEST(RunInParallel, NoPartsRunsNothingAndOnePartStaysOnTheCaller) {
  int runs = 0;
  run_in_parallel(0, "parallel-test", [&](size_t) { ++runs; });
  EXPECT_EQ(runs, 0);
  std::thread::id where;
  run_in_parallel(1, "parallel-test", [&](size_t) { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

}  // namespace
}  // namespace morvel
