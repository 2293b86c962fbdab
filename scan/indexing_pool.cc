/*
 * Runs a batch of indexed work on a fixed set of worker threads and falls back to the calling
 * thread when there is no pool. `start` spawns the workers and waits until each has counted itself
 * in `started_`. `run` then publishes the work pointer, the count and a new generation under
 * `lock_`, wakes the workers, and waits on `finished_` until `unfinished_` reaches zero. Workers
 * claim indices from the shared `next_` counter and run the work with the lock released. The
 * destructor sets `stopping_` and joins every thread.
 */
#include "scan/indexing_pool.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/thread_name.h"
#include "platform/priority.h"
#include "scan/log_targets.h"

namespace morvel::scan {
namespace {

// A failure here is only logged as a warning: the worker keeps running at its normal priority.
void lower_worker_priority(size_t worker) {
  if (auto lowered = platform::lower_thread_priority(); lowered) {
    log_event(LogLevel::Debug, log_target::kRunner, "an indexing worker started at a lower priority",
              {field("worker", worker), field_display("priority", "utility")});
  } else {
    log_event(LogLevel::Warn, log_target::kRunner, "an indexing worker could not lower its priority",
              {field("worker", worker), field_error("error", lowered.error())});
  }
}

}  // namespace

Result<std::unique_ptr<IndexingPool>> IndexingPool::start(size_t workers, const ThreadStarter& starter) {
  std::unique_ptr<IndexingPool> pool(new IndexingPool());
  // A request for zero workers still starts one thread, e.g. start(0) gives workers() == 1.
  workers = std::max<size_t>(workers, 1);
  pool->threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    // A raw pointer is enough: the destructor joins every thread in its body, before any member is
    // destroyed.
    IndexingPool* self = pool.get();
    std::function<void()> body = [self, i] { self->worker_loop(i); };
    try {
      pool->threads_.push_back(starter ? starter(std::move(body)) : std::thread(std::move(body)));
    } catch (const std::system_error& e) {
      // The destructor stops and joins the workers already started.
      return fail_with(Error(e.code().message()), "starting indexing-" + std::to_string(i));
    }
  }
  // Every worker is named and at its priority before the pool is used.
  std::unique_lock lock(pool->lock_);
  // finished_ doubles as the start-up signal, which each worker sends after incrementing started_.
  pool->finished_.wait(lock, [&] { return pool->started_ == workers; });
  return pool;
}

IndexingPool::~IndexingPool() {
  {
    std::lock_guard lock(lock_);
    // Setting the flag under the lock means a worker between testing its predicate and waiting
    // cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void IndexingPool::worker_loop(size_t index) {
  set_thread_name("indexing-" + std::to_string(index));
  lower_worker_priority(index);
  // generation_ also starts at 0, so a new worker sleeps until the first run increments it.
  uint64_t seen = 0;
  std::unique_lock lock(lock_);
  ++started_;
  finished_.notify_all();
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    // A worker that wakes after the others have drained the counter still records the generation
    // and skips the loop.
    seen = generation_;
    while (next_ < count_) {
      const size_t item = next_++;
      const auto* work = work_;
      // The index and work pointer are taken under the lock, then the lock is released so other
      // workers can claim indices while this one works.
      lock.unlock();
      std::exception_ptr thrown;
      try {
        (*work)(item);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      // Only the first exception of a run is kept; later ones are dropped.
      if (thrown && !thrown_) thrown_ = std::move(thrown);
      // The worker that finishes the last index wakes the waiting run().
      if (--unfinished_ == 0) finished_.notify_all();
    }
  }
}

void IndexingPool::run(size_t count, const std::function<void(size_t)>& work) {
  // An empty run leaves generation_ unchanged, so no worker wakes.
  if (count == 0) return;
  // run_lock_ is needed because lock_ is released while run() waits, and a second run could
  // otherwise overwrite work_ mid-run.
  std::lock_guard one_run(run_lock_);
  std::unique_lock lock(lock_);
  work_ = &work;
  count_ = count;
  next_ = 0;
  unfinished_ = count;
  ++generation_;
  wake_.notify_all();
  finished_.wait(lock, [&] { return unfinished_ == 0; });
  work_ = nullptr;
  count_ = 0;
  // exchange clears thrown_, so the next run starts without an exception.
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

size_t default_worker_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell.
  if (online < 1) return 1;
  return std::min<size_t>(static_cast<size_t>(online), 65'535);
}

std::unique_ptr<IndexingPool> keep_or_warn(Result<std::unique_ptr<IndexingPool>> built) {
  if (built) return std::move(*built);
  // There is no shared pool of the process to fall back on: the analysis
  // then runs on the pass's own thread.
  log_event(LogLevel::Warn, log_target::kRunner, "the indexing pool did not start, using the shared one",
            {field_error("error", built.error())});
  // A null pool makes analyse_each run every index on the calling thread.
  return nullptr;
}

IndexingPool* indexing_pool() {
  // Never destroyed: a pass still running while the process exits must not
  // find its workers joined under it.
  static IndexingPool* const pool = keep_or_warn(IndexingPool::start(default_worker_count())).release();
  // The static is initialised once even under concurrent first calls, so start is attempted only
  // once.
  return pool;
}

void analyse_each(IndexingPool* pool, size_t count, const std::function<void(size_t)>& work) {
  if (pool) {
    pool->run(count, work);
    return;
  }
  // Indices run in order, and an exception stops the remaining indices at once.
  for (size_t i = 0; i < count; ++i) work(i);
}

}  // namespace morvel::scan
