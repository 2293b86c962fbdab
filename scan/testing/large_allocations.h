// Fault injection for memory: every allocation of the test program through
// operator new passes through here, and those of at least a chosen size are
// counted, or refused with std::bad_alloc as memory that ran out would be.
// Replaces the global operator new and delete, so exactly one source file of
// a test program includes it.
//
//   LargeAllocations large(file_bytes, /*refuse=*/true);   // until it goes
//
// It also measures the large blocks alive against the process's decode
// budget: at each allocation and release of one, how many bytes of them are
// alive beyond what the budget holds reserved.
//
//   LargeAllocations large(16 << 20, false);
//   ... index ...
//   EXPECT_LE(large.most_beyond_budget(), 0);
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "scan/decode_budget.h"

namespace morvel::scan::testing::large_allocations {
inline std::atomic<size_t> from{SIZE_MAX};
inline std::atomic<size_t> seen{0};
inline std::atomic<bool> refused{false};
// Bytes of the large blocks allocated while watched and not yet freed (a
// block from before the watch freed during it makes this smaller), the most
// of them at once, and the most beyond the decode budget's reservations.
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> most_live{0};
inline std::atomic<int64_t> most_beyond{INT64_MIN};

inline void measure(int64_t change) {
  const int64_t now = live += change;
  int64_t most = most_live.load();
  while (now > most && !most_live.compare_exchange_weak(most, now)) {
  }
  // Measured with the block counted: it is alive from its allocation until
  // its release.
  const int64_t beyond = std::max(now, now - change) - static_cast<int64_t>(decode_budget().in_use());
  int64_t was = most_beyond.load();
  while (beyond > was && !most_beyond.compare_exchange_weak(was, beyond)) {
  }
}
}  // namespace morvel::scan::testing::large_allocations

// Kept out of line: the compiler would otherwise see malloc's block handed
// to delete and warn of a mismatch that is not one.
[[gnu::noinline]] void* operator new(std::size_t n) {
  namespace large = morvel::scan::testing::large_allocations;
  const size_t from = large::from.load(std::memory_order_relaxed);
  if (n >= from) {
    if (large::refused) throw std::bad_alloc();
    ++large::seen;
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (const size_t usable = malloc_usable_size(p); usable >= from) large::measure(static_cast<int64_t>(usable));
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  namespace large = morvel::scan::testing::large_allocations;
  if (p)
    if (const size_t usable = malloc_usable_size(p); usable >= large::from.load(std::memory_order_relaxed))
      large::measure(-static_cast<int64_t>(usable));
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace morvel::scan::testing {

// Watches the allocations of at least `from` bytes while it lives; with
// `refuse`, each of them fails.
class LargeAllocations {
 public:
  LargeAllocations(size_t from, bool refuse) {
    large_allocations::seen = 0;
    large_allocations::live = 0;
    large_allocations::most_live = 0;
    large_allocations::most_beyond = INT64_MIN;
    large_allocations::refused = refuse;
    large_allocations::from = from;
  }
  ~LargeAllocations() {
    large_allocations::from = SIZE_MAX;
    large_allocations::refused = false;
  }
  LargeAllocations(const LargeAllocations&) = delete;
  LargeAllocations& operator=(const LargeAllocations&) = delete;
  size_t seen() const { return large_allocations::seen; }
  // The most bytes of large blocks alive at once.
  int64_t most_live() const { return large_allocations::most_live; }
  // The most bytes of large blocks alive beyond the decode budget's
  // reservations at any one time (0 or less: never beyond); INT64_MIN when
  // no large block came or went.
  int64_t most_beyond_budget() const { return large_allocations::most_beyond; }
};

}  // namespace morvel::scan::testing
