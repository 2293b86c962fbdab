// The process-wide memory budget of photo decoding. Many workers decode at
// once and a photo folder can hold anything, so each decode reserves its peak
// (the file's bytes held, the output, the orientation copy and the decoder's
// own working memory) before it allocates, and waits while the budget is
// taken. A decode larger than the whole budget waits until nothing else is
// decoding and then runs alone. Reservations are served in arrival order, so
// a large one is never starved by a stream of small ones.
//
//   auto lease = decode_budget().reserve(peak_bytes);   // may wait
//   ... allocate and decode ...                          // the lease returns the bytes when it goes
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace morvel::scan {

class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t capacity) : capacity_(capacity) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Holds reserved bytes until it is destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    uint64_t bytes() const { return budget_ ? bytes_ : 0; }

   private:
    friend class DecodeBudget;
    Lease(DecodeBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    void release();
    DecodeBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Waits until the bytes fit beside the reservations already held (or, for
  // more than the whole budget, until none is held), and until every earlier
  // reservation was served.
  Lease reserve(uint64_t bytes);

  uint64_t capacity() const { return capacity_; }
  uint64_t in_use() const;

 private:
  void give_back(uint64_t bytes);

  const uint64_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  uint64_t used_ = 0;
  uint64_t next_ticket_ = 0;  // handed to each reservation as it arrives
  uint64_t serving_ = 0;      // the ticket whose turn it is
};

// A quarter of the physical memory, at least 512 MiB.
uint64_t default_decode_budget_bytes();

// The budget every decode of the process shares.
DecodeBudget& decode_budget();

}  // namespace morvel::scan
