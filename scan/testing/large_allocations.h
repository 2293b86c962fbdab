// Fault injection for memory: every allocation of the test program through
// operator new passes through here, and those of at least a chosen size are
// counted, or refused with std::bad_alloc as memory that ran out would be.
// Replaces the global operator new and delete, so exactly one source file of
// a test program includes it.
//
//   LargeAllocations large(file_bytes, /*refuse=*/true);   // until it goes
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace morvel::scan::testing::large_allocations {
inline std::atomic<size_t> from{SIZE_MAX};
inline std::atomic<size_t> seen{0};
inline std::atomic<bool> refused{false};
}  // namespace morvel::scan::testing::large_allocations

// Kept out of line: the compiler would otherwise see malloc's block handed
// to delete and warn of a mismatch that is not one.
[[gnu::noinline]] void* operator new(std::size_t n) {
  namespace large = morvel::scan::testing::large_allocations;
  if (n >= large::from.load(std::memory_order_relaxed)) {
    if (large::refused) throw std::bad_alloc();
    ++large::seen;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace morvel::scan::testing {

// Watches the allocations of at least `from` bytes while it lives; with
// `refuse`, each of them fails.
class LargeAllocations {
 public:
  LargeAllocations(size_t from, bool refuse) {
    large_allocations::seen = 0;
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
};

}  // namespace morvel::scan::testing
