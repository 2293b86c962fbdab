// The gate that compacting closes. Writers that must not run while the index
// is being compacted wait on it; the request loop only looks at the flag and
// holds write requests back while it is set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace morvel::agent {

struct WriteGate {
  std::mutex lock;  // "write gate"
  std::condition_variable opened;
  std::atomic<bool> closed{false};

  // Under the lock, so that a writer holding the gate finishes its save
  // before compacting starts.
  void close() {
    std::lock_guard guard(lock);
    closed.store(true, std::memory_order_release);
  }
  void open() {
    {
      std::lock_guard guard(lock);
      closed.store(false, std::memory_order_release);
    }
    opened.notify_all();
  }
  bool is_closed() const { return closed.load(std::memory_order_acquire); }
};

}  // namespace morvel::agent
