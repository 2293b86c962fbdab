// The small records that the indexing service shares with start-up, the
// request loop, the upkeep worker and voice control: the index control flags and
// the pace, the indexer's phase, and the indexer's wake.
//
// Every field is its own atomic byte read and written with relaxed ordering:
// no lock guards them, no two fields are read together, and readers poll.
// A thread that sleeps between looks sleeps in `wait_for_stop`, which ends
// the moment the stop flag is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/channel.h"

namespace morvel::agent {

// How hard background work may run.
enum class Pace : uint8_t {
  Full = 0,    // on mains and the user is not interacting
  Gentle = 1,  // on battery and the user is not interacting
  Yield = 2,   // the user is interacting
};

// "full", "gentle" or "yield", as logs and the "conditions" reply carry them.
constexpr std::string_view pace_name(Pace pace) {
  switch (pace) {
    case Pace::Gentle: return "gentle";
    case Pace::Yield: return "yield";
    default: return "full";
  }
}

// The shared flags of indexing, all zero at start.
struct IndexControl {
  std::atomic<uint8_t> paused{0};  // the user paused indexing (pause/resume)
  std::atomic<uint8_t> stop{0};    // the agent is stopping; set once, never cleared
  std::atomic<uint8_t> pace{0};    // a `Pace`; written only by the power watcher
  std::atomic<uint8_t> busy{0};    // a voice search runs: treated like "yield"
  std::atomic<uint8_t> hold{0};    // compacting holds the index

  bool is_paused() const { return paused.load(std::memory_order_relaxed) != 0; }
  void set_paused(bool on) { paused.store(on ? 1 : 0, std::memory_order_relaxed); }
  bool is_stopping() const { return stop.load(std::memory_order_relaxed) != 0; }
  // Raises the stop flag and wakes every thread in `wait_for_stop`.
  void set_stop() {
    {
      std::lock_guard lock(stop_lock_);
      stop.store(1, std::memory_order_relaxed);
    }
    stop_raised_.notify_all();
  }
  // Sleeps for `d` or until the stop flag is set; true when it is set.
  template <typename Rep, typename Period>
  bool wait_for_stop(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(stop_lock_);
    return stop_raised_.wait_for(lock, d, [this] { return is_stopping(); });
  }
  // A stored byte other than 1 or 2 reads as full.
  Pace current_pace() const {
    const uint8_t p = pace.load(std::memory_order_relaxed);
    return p == 1 ? Pace::Gentle : p == 2 ? Pace::Yield : Pace::Full;
  }
  bool is_busy() const { return busy.load(std::memory_order_relaxed) != 0; }
  bool is_held() const { return hold.load(std::memory_order_relaxed) != 0; }

  // Whether a pass should end after its batch so that a wake waiting for the
  // indexer (a folder added, changes in a watched folder, a rescan) is seen
  // to within seconds rather than after the whole pass; the cycle then ends
  // and the next one carries the passes on where they stopped. Set by the
  // indexer thread before its first cycle and asked only on that thread;
  // unset, nothing gives way.
  std::function<bool()> wake_waiting;
  bool should_give_way() const { return wake_waiting && wake_waiting(); }

 private:
  mutable std::mutex stop_lock_;
  mutable std::condition_variable stop_raised_;
};

// The indexer's phase: written by the indexer, read by the idle-release
// thread and the request loop.
enum class Phase : uint8_t { Idle = 0, Walking = 1, Indexing = 2, Reading = 3, Faces = 4, Grouping = 5 };

struct IndexPhase {
  std::atomic<uint8_t> value{0};

  Phase get() const { return static_cast<Phase>(value.load(std::memory_order_relaxed)); }
  void set(Phase phase) { value.store(static_cast<uint8_t>(phase), std::memory_order_relaxed); }
};

// One kind byte on the indexer's wake channel.
enum class IndexerWake : uint8_t {
  WalkAll = 0,      // walk every folder: rescan, the upkeep worker
  FileChanges = 1,  // the folder watcher reported changed paths
  LookAgain = 2,    // look again without walking: models installed, folders added or removed, faces on
};

using IndexerWakeSender = Sender<IndexerWake>;
using IndexerWakeReceiver = Receiver<IndexerWake>;

}  // namespace morvel::agent
