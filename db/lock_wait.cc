#include "db/lock_wait.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace morvel::db {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// SQLite's own first steps, then no longer than 10 ms: a waiter keeps
// knocking often enough for a long writer to see it between two steps.
constexpr std::array<milliseconds, 4> kFirstDelays{milliseconds(1), milliseconds(2), milliseconds(5),
                                                   milliseconds(10)};
constexpr milliseconds kLongestDelay{10};
// How long a writer letting others in waits for the woken to be running;
// beyond it a waiter that was slow to wake takes its turn at the next step.
constexpr milliseconds kLongestHandOver{20};
// From waking to asking for the lock a woken waiter runs only SQLite's own
// code; this is ample for that.
constexpr milliseconds kAfterWaking{1};

// Never destroyed: connections may still wait while the process exits.
struct Waiting {
  std::atomic<uint64_t> waits{0};  // every thread's, this one's included
  std::mutex lock;                 // "lock waits"; guards the fields below
  std::condition_variable let_in;  // wakes the waiters
  std::condition_variable awake;   // tells the writer letting them in that they woke
  uint64_t hand_overs = 0;
  uint64_t asleep = 0;  // waiters inside their wait
  uint64_t woken = 0;   // waiters a hand-over woke, ever
};
Waiting& waiting() {
  static Waiting* const all = new Waiting;
  return *all;
}

// A connection is used by one thread at a time, so the calling thread's own
// waits are the ones to leave out, and its current wait is the one begun.
thread_local uint64_t t_own_waits = 0;
thread_local Clock::time_point t_wait_began;

// SQLite's busy handler: 1 to try again, 0 to give up with SQLITE_BUSY.
int wait_once(void* limit_ms, int tries) {
  const auto now = Clock::now();
  if (tries == 0) t_wait_began = now;
  const milliseconds limit(reinterpret_cast<intptr_t>(limit_ms));
  const auto waited = now - t_wait_began;
  if (waited >= limit) return 0;
  Waiting& w = waiting();
  ++t_own_waits;
  w.waits.fetch_add(1, std::memory_order_relaxed);
  const auto delay = std::min<Clock::duration>(
      tries < static_cast<int>(kFirstDelays.size()) ? kFirstDelays[tries] : kLongestDelay, limit - waited);
  std::unique_lock guard(w.lock);
  const uint64_t seen = w.hand_overs;
  ++w.asleep;
  const bool handed = w.let_in.wait_for(guard, delay, [&] { return w.hand_overs != seen; });
  --w.asleep;
  if (handed) {
    ++w.woken;
    w.awake.notify_all();
  }
  return 1;
}

}  // namespace

void wait_for_locks(Connection& conn, milliseconds limit) {
  sqlite3_busy_handler(conn.handle(), wait_once, reinterpret_cast<void*>(static_cast<intptr_t>(limit.count())));
}

uint64_t lock_waits_elsewhere() { return waiting().waits.load(std::memory_order_relaxed) - t_own_waits; }

void let_waiting_writers_in() {
  Waiting& w = waiting();
  {
    std::unique_lock guard(w.lock);
    ++w.hand_overs;
    const uint64_t wake = w.woken + w.asleep;
    w.let_in.notify_all();
    w.awake.wait_for(guard, kLongestHandOver, [&] { return w.woken >= wake; });
  }
  std::this_thread::sleep_for(kAfterWaking);
}

}  // namespace morvel::db
