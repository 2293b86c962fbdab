/*
 * Counts decode memory for the whole process. reserve and reserve_more share one mutex and
 * condition variable, each serves its own ticket queue in arrival order, and each returns a Lease
 * that hands its bytes back through give_back when it is released, shrunk or destroyed. reserve
 * also waits while any reserve_more caller is queued, so those go first.
 */
#include "scan/decode_budget.h"

#include <unistd.h>

#include <algorithm>

namespace morvel::scan {

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The old bytes go back before the other lease's are taken. The self check stops a self-move
    // from giving back bytes that are still held.
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void DecodeBudget::Lease::release() {
  if (budget_) budget_->give_back(bytes_);
  // Clearing the pointer means a later release, such as the destructor's, gives nothing back a
  // second time.
  budget_ = nullptr;
}

void DecodeBudget::Lease::keep_only(uint64_t bytes) {
  // Example: a lease of 300 bytes kept to 120 gives back 180. Keeping 300 or more changes nothing.
  if (!budget_ || bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

DecodeBudget::Lease DecodeBudget::reserve(uint64_t bytes) {
  std::unique_lock lock(lock_);
  const uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] {
    if (ticket != serving_ || more_waiting_ > 0) return false;
    // Example at capacity 100: with 70 in use, a request for 40 waits until 10 come back. A
    // request for 150 waits until nothing is in use, then takes it all alone.
    if (bytes > capacity_) return used_ == 0;
    return used_ + bytes <= capacity_;
  });
  used_ += bytes;
  ++serving_;
  lock.unlock();
  changed_.notify_all();  // the next ticket may fit too
  return Lease(this, bytes);
}

DecodeBudget::Lease DecodeBudget::reserve_more(const Lease& held, uint64_t bytes) {
  std::unique_lock lock(lock_);
  const uint64_t ticket = next_more_ticket_++;
  ++more_waiting_;
  held_by_more_waiting_ += held.bytes();
  changed_.notify_all();  // the first holder waiting here may now be the only one held up
  changed_.wait(lock, [&] {
    if (ticket != serving_more_) return false;
    // Whoever else holds bytes is decoding and will give them back, unless
    // all of them wait here too.
    return used_ + bytes <= capacity_ || used_ == held_by_more_waiting_;
  });
  // Example at capacity 100: two holders of 50 each ask for 30 more. Everything in use is held by
  // waiting holders, so the earlier ticket goes and usage reaches 130.
  used_ += bytes;
  --more_waiting_;
  held_by_more_waiting_ -= held.bytes();
  ++serving_more_;
  lock.unlock();
  changed_.notify_all();
  return Lease(this, bytes);
}

void DecodeBudget::give_back(uint64_t bytes) {
  {
    std::lock_guard lock(lock_);
    used_ -= bytes;
  }
  changed_.notify_all();
}

uint64_t DecodeBudget::capacity() const {
  std::lock_guard lock(lock_);
  return capacity_;
}

uint64_t DecodeBudget::in_use() const {
  std::lock_guard lock(lock_);
  return used_;
}

size_t DecodeBudget::waiting() const {
  std::lock_guard lock(lock_);
  return (next_ticket_ - serving_) + (next_more_ticket_ - serving_more_);
}

void DecodeBudget::set_capacity(uint64_t capacity) {
  {
    std::lock_guard lock(lock_);
    capacity_ = capacity;
  }
  changed_.notify_all();
}

uint64_t default_decode_budget_bytes() {
  constexpr uint64_t kFloor = 512ull << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return kFloor;
  // Example: 16 GiB of memory gives 4 GiB. 1 GiB would give 256 MiB, so the 512 MiB floor applies
  // instead.
  return std::max(kFloor, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4);
}

DecodeBudget& decode_budget() {
  // Built once as a function-local static and never deleted, so it stays valid to the end of the
  // process.
  static DecodeBudget* const budget = new DecodeBudget(default_decode_budget_bytes());
  return *budget;
}

}  // namespace morvel::scan
