// The process-wide memory budget of photo decoding. Many workers decode at
// once and a photo folder can hold anything, so the bytes of a photo file are
// reserved before the file is read into memory, and its decode then reserves
// the rest of its peak (the output, the orientation copy and the decoder's own
// working memory) before it allocates; each waits while the budget is taken.
// A reservation larger than the whole budget waits until nothing else is
// held and then runs alone. Reservations are served in arrival order, so a
// large one is never starved by a stream of small ones.
//
//   auto file = decode_budget().reserve(file_bytes);              // may wait
//   ... read the file ...
//   auto decode = decode_budget().reserve_more(file, rest_bytes);  // may wait
//   ... allocate and decode ...
//   decode.keep_only(output_bytes);   // the decoded image's, for as long as it lives
//   ...                               // each lease returns its bytes when it goes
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
    // Gives back all but `bytes` of what is held (nothing when it holds no
    // more): a decode keeps its output's bytes once its working memory is
    // freed.
    void keep_only(uint64_t bytes);

   private:
    friend class DecodeBudget;
    Lease(DecodeBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    void release();
    DecodeBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Waits until the bytes fit beside the reservations already held (or, for
  // more than the whole budget, until none is held), and until every earlier
  // reservation was served. Never call it while holding a lease: use
  // reserve_more, or two holders could wait on each other for ever.
  Lease reserve(uint64_t bytes);

  // More bytes for the holder of `held`, a lease of this budget (the decode
  // of a file whose bytes `held` counts). Goes before every reservation that
  // reserve() is still waiting on; waits until the bytes fit beside what is
  // held, or until everything held belongs to holders waiting here, when the
  // first of them goes whatever it asks: holders that wait for each other's
  // bytes cannot wait for ever, and the budget is overdrawn by at most one
  // decode at a time.
  Lease reserve_more(const Lease& held, uint64_t bytes);

  uint64_t capacity() const;
  uint64_t in_use() const;
  // Reservations of either kind not yet served.
  size_t waiting() const;

  // A new capacity for the reservations to come; those waiting are looked at
  // again. Tests make a budget smaller than a photo with it.
  void set_capacity(uint64_t capacity);

 private:
  void give_back(uint64_t bytes);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  uint64_t capacity_;
  uint64_t used_ = 0;
  uint64_t next_ticket_ = 0;  // handed to each reservation as it arrives
  uint64_t serving_ = 0;      // the ticket whose turn it is
  // The same for reserve_more, which goes first.
  uint64_t next_more_ticket_ = 0;
  uint64_t serving_more_ = 0;
  size_t more_waiting_ = 0;
  uint64_t held_by_more_waiting_ = 0;  // part of used_
};

// A quarter of the physical memory, at least 512 MiB.
uint64_t default_decode_budget_bytes();

// The budget every decode of the process shares.
DecodeBudget& decode_budget();

}  // namespace morvel::scan
