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
// alive beyond what the budget holds reserved. That measure takes malloc's
// blocks, so it sees what the image libraries allocate for themselves too.
//
//   LargeAllocations large(16 << 20, false);
//   ... index ...
//   EXPECT_LE(large.most_beyond_budget(), 0);
#pragma once

#include <malloc.h>

#include <cerrno>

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

// glibc's own allocator, under the names it keeps for those who replace it.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace morvel::scan::testing::large_allocations {
inline void measure_block(void* p, int sign) {
  if (!p) return;
  if (const size_t usable = malloc_usable_size(p); usable >= from.load(std::memory_order_relaxed))
    measure(sign * static_cast<int64_t>(usable));
}
inline void* allocated(void* p) {
  measure_block(p, 1);
  return p;
}
}  // namespace morvel::scan::testing::large_allocations

// Every block of the program, the image libraries' included, is measured
// here: the test program's definitions stand in for the C library's.
extern "C" {
[[gnu::noinline]] void* malloc(size_t n) {
  return morvel::scan::testing::large_allocations::allocated(__libc_malloc(n));
}
[[gnu::noinline]] void* calloc(size_t count, size_t n) {
  return morvel::scan::testing::large_allocations::allocated(__libc_calloc(count, n));
}
[[gnu::noinline]] void* realloc(void* p, size_t n) {
  morvel::scan::testing::large_allocations::measure_block(p, -1);
  void* moved = __libc_realloc(p, n);
  if (!moved && n != 0) morvel::scan::testing::large_allocations::measure_block(p, 1);  // p lives on
  return morvel::scan::testing::large_allocations::allocated(moved);
}
[[gnu::noinline]] void* memalign(size_t alignment, size_t n) {
  return morvel::scan::testing::large_allocations::allocated(__libc_memalign(alignment, n));
}
[[gnu::noinline]] void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
[[gnu::noinline]] int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
[[gnu::noinline]] void free(void* p) {
  morvel::scan::testing::large_allocations::measure_block(p, -1);
  __libc_free(p);
}
}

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
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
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
