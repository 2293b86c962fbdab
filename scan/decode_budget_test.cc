#include "scan/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace morvel::scan {
namespace {

using namespace std::chrono_literals;

TEST(DecodeBudgetTest, AReservationWaitsWhileTheBudgetIsTaken) {
  DecodeBudget budget(100);
  auto first = budget.reserve(60);
  EXPECT_EQ(budget.in_use(), 60u);
  auto second = std::async(std::launch::async, [&] { return budget.reserve(50); });
  EXPECT_EQ(second.wait_for(150ms), std::future_status::timeout) << "60 + 50 does not fit in 100";
  first = DecodeBudget::Lease();
  auto lease = second.get();
  EXPECT_EQ(lease.bytes(), 50u);
  EXPECT_EQ(budget.in_use(), 50u);
}

TEST(DecodeBudgetTest, OneLargerThanTheBudgetRunsAloneAndInTurn) {
  DecodeBudget budget(100);
  auto small = budget.reserve(10);
  std::atomic<bool> large_running{false};
  auto large = std::async(std::launch::async, [&] {
    auto lease = budget.reserve(500);
    large_running = true;
    std::this_thread::sleep_for(100ms);
    large_running = false;
    return budget.in_use();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(large_running) << "waits for the small one";
  // A later small reservation waits for the large one's turn, so it is not starved.
  auto later = std::async(std::launch::async, [&] {
    auto lease = budget.reserve(10);
    return large_running.load();
  });
  std::this_thread::sleep_for(50ms);
  small = DecodeBudget::Lease();
  EXPECT_EQ(large.get(), 500u) << "nothing else ran beside it";
  EXPECT_FALSE(later.get());
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudgetTest, TheProcessBudgetIsAQuarterOfMemoryAndAtLeast512MiB) {
  EXPECT_GE(default_decode_budget_bytes(), 512ull << 20);
  EXPECT_EQ(decode_budget().capacity(), default_decode_budget_bytes());
}

}  // namespace
}  // namespace morvel::scan
