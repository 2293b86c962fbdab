/*
 * Exercises DecodeBudget, a byte budget shared across threads: reserve blocks until the bytes fit
 * and hands back a Lease, and dropping or shrinking a lease returns bytes and wakes waiters. Each
 * test starts blocking reservations on std::async threads and tells that one is stuck either by a
 * timed wait_for on its future or by polling waiting() until the expected count has queued.
 * Several tests depend on the order in which requests queue, so later requests start only after
 * earlier ones are seen waiting.
 */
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
  // The lambda captures budget by reference; a std::async future's destructor waits for its task,
  // so budget outlives the thread.
  auto second = std::async(std::launch::async, [&] { return budget.reserve(50); });
  EXPECT_EQ(second.wait_for(150ms), std::future_status::timeout) << "60 + 50 does not fit in 100";
  // Assigning an empty Lease drops the old one, returning its 60 bytes so the waiting 50 fit.
  first = DecodeBudget::Lease();
  auto lease = second.get();
  EXPECT_EQ(lease.bytes(), 50u);
  EXPECT_EQ(budget.in_use(), 50u);
}

TEST(DecodeBudgetTest, KeepingOnlyPartOfALeaseLetsAWaitingReservationIn) {
  DecodeBudget budget(100);
  auto decode = budget.reserve(90);
  auto next = std::async(std::launch::async, [&] { return budget.reserve(70); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  decode.keep_only(95);  // more than it holds: nothing changes
  EXPECT_EQ(budget.in_use(), 90u);
  decode.keep_only(30);
  EXPECT_EQ(decode.bytes(), 30u);
  EXPECT_EQ(next.get().bytes(), 70u) << "30 + 70 fit";
  // The lease from next.get() was a temporary destroyed at the end of the previous statement, so
  // only decode's 30 remain.
  EXPECT_EQ(budget.in_use(), 30u) << "the next one's lease went with the future";
  decode = DecodeBudget::Lease();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudgetTest, OneLargerThanTheBudgetRunsAloneAndInTurn) {
  DecodeBudget budget(100);
  auto small = budget.reserve(10);
  std::atomic<bool> large_running{false};
  auto large = std::async(std::launch::async, [&] {
    // 500 exceeds the capacity of 100, so this is expected to proceed only once nothing else is
    // held.
    auto lease = budget.reserve(500);
    large_running = true;
    std::this_thread::sleep_for(100ms);
    large_running = false;
    // Read while its own lease is still held: 500 means no other reservation ran beside it.
    return budget.in_use();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(large_running) << "waits for the small one";
  // A later small reservation waits for the large one's turn, so it is not starved.
  auto later = std::async(std::launch::async, [&] {
    auto lease = budget.reserve(10);
    // False when it got its bytes after the large one had finished.
    return large_running.load();
  });
  // The pause lets the later request queue behind the large one before the small lease goes.
  std::this_thread::sleep_for(50ms);
  small = DecodeBudget::Lease();
  EXPECT_EQ(large.get(), 500u) << "nothing else ran beside it";
  EXPECT_FALSE(later.get());
  EXPECT_EQ(budget.in_use(), 0u);
}

// Waits until `n` reservations wait on the budget; false after ten seconds.
bool waiting_reaches(const DecodeBudget& budget, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Tests for equality, so an overshoot keeps it polling until the deadline.
  while (budget.waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DecodeBudgetTest, HoldersThatWantMoreNeverWaitForEachOther) {
  DecodeBudget budget(100);
  auto file_a = budget.reserve(60);
  auto file_b = budget.reserve(40);
  auto more_a = std::async(std::launch::async, [&] { return budget.reserve_more(file_a, 30); });
  ASSERT_TRUE(waiting_reaches(budget, 1)) << "b holds bytes and is not waiting: a waits for them";
  // Now both hold and both wait: the first of them goes, over the budget.
  auto more_b = std::async(std::launch::async, [&] { return budget.reserve_more(file_b, 30); });
  auto extra_a = more_a.get();
  EXPECT_EQ(extra_a.bytes(), 30u);
  // 60 + 40 + 30: a's extra bytes are granted past the capacity of 100.
  EXPECT_EQ(budget.in_use(), 130u);
  // a's decode ends: b goes.
  extra_a = DecodeBudget::Lease();
  file_a = DecodeBudget::Lease();
  auto extra_b = more_b.get();
  EXPECT_EQ(budget.in_use(), 70u);
}

TEST(DecodeBudgetTest, MoreForAHolderGoesBeforeANewReservation) {
  DecodeBudget budget(100);
  auto file_a = budget.reserve(30);
  auto file_b = budget.reserve(30);
  auto more_b = std::async(std::launch::async, [&] { return budget.reserve_more(file_b, 50); });
  ASSERT_TRUE(waiting_reaches(budget, 1));
  // 5 more would make 65, within 100, yet it is expected to queue behind the holder's request.
  auto fresh = std::async(std::launch::async, [&] { return budget.reserve(5); });
  ASSERT_TRUE(waiting_reaches(budget, 2)) << "5 would fit, but b is waiting";
  file_a = DecodeBudget::Lease();
  auto extra_b = more_b.get();
  auto five = fresh.get();
  // 30 + 50 + 5 once a's 30 are gone.
  EXPECT_EQ(budget.in_use(), 85u);
}

TEST(DecodeBudgetTest, AFileLargerThanTheBudgetIsReadAndDecodedAlone) {
  DecodeBudget budget(100);
  auto other = budget.reserve(10);
  auto big = std::async(std::launch::async, [&] {
    // With other holding 10, this 150 waits until nothing else is held.
    auto file = budget.reserve(150);
    auto decode = budget.reserve_more(file, 50);  // nothing else holds: no wait
    return budget.in_use();
  });
  ASSERT_TRUE(waiting_reaches(budget, 1));
  other = DecodeBudget::Lease();
  EXPECT_EQ(big.get(), 200u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudgetTest, ANewCapacityServesTheWaitingReservations) {
  DecodeBudget budget(100);
  auto held = budget.reserve(60);
  auto next = std::async(std::launch::async, [&] { return budget.reserve(50); });
  ASSERT_TRUE(waiting_reaches(budget, 1));
  // 60 + 50 = 110 fits once the capacity is 200, which wakes the waiter.
  budget.set_capacity(200);
  EXPECT_EQ(next.get().bytes(), 50u);
  EXPECT_EQ(budget.capacity(), 200u);
}

TEST(DecodeBudgetTest, TheProcessBudgetIsAQuarterOfMemoryAndAtLeast512MiB) {
  // 512ull << 20 is 536,870,912 bytes; only this lower bound is checked, not the quarter of
  // memory.
  EXPECT_GE(default_decode_budget_bytes(), 512ull << 20);
  EXPECT_EQ(decode_budget().capacity(), default_decode_budget_bytes());
}

}  // namespace
}  // namespace morvel::scan
