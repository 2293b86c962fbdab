// The indexing pool: one process-wide set of worker threads on which the
// analysis passes analyse the photos of a batch, one photo per unit of work.
// Its workers are named "indexing-0", "indexing-1", … and run at the lowered
// priority of background work.
//
//   analyse_each(indexing_pool(), photos.size(), [&](size_t i) { results[i] = analyse(photos[i]); });
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"

namespace morvel::scan {

class IndexingPool {
 public:
  // Starts a thread for a worker; throws std::system_error when it cannot
  // (std::thread's own way). Tests give one that fails.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Starts `workers` threads (at least one) and returns once each is named
  // and at its priority. When one cannot be started, those already running
  // are stopped and the error says which one failed.
  static Result<std::unique_ptr<IndexingPool>> start(size_t workers, const ThreadStarter& starter = {});
  ~IndexingPool();
  IndexingPool(const IndexingPool&) = delete;
  IndexingPool& operator=(const IndexingPool&) = delete;

  // Runs work(0) … work(count − 1) on the workers, each index once, and
  // returns when all are done. Workers take the next index from a shared
  // counter, so a slow photo holds up only its own worker. One run at a time:
  // a second caller waits for the first run to end. An exception that work
  // throws ends neither its worker nor the other indices: once all are done,
  // the first one thrown is thrown again here, as if the work had run on the
  // calling thread.
  void run(size_t count, const std::function<void(size_t)>& work);

  size_t workers() const { return threads_.size(); }

 private:
  IndexingPool() = default;
  void worker_loop(size_t index);

  std::mutex run_lock_;  // one run at a time
  std::mutex lock_;      // guards everything below
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(size_t)>* work_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t unfinished_ = 0;
  std::exception_ptr thrown_;  // the run's first exception
  uint64_t generation_ = 0;    // counts runs, so a worker joins each run once
  size_t started_ = 0;       // workers that are named and lowered
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One worker per logical processor the system reports online; 1 when it
// cannot tell; never more than 65,535.
size_t default_worker_count();

// The process's pool, built on the first call and kept for the life of the
// process; nullptr when it could not be built (logged once, never retried).
IndexingPool* indexing_pool();

// What the first call of indexing_pool() does with its attempt: keeps a pool
// that started, and logs the warning and keeps nothing for one that did not.
std::unique_ptr<IndexingPool> keep_or_warn(Result<std::unique_ptr<IndexingPool>> built);

// Runs work(0) … work(count − 1) on the pool, or one after another on the
// calling thread when there is no pool.
void analyse_each(IndexingPool* pool, size_t count, const std::function<void(size_t)>& work);

}  // namespace morvel::scan
