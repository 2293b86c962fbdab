// Upkeep's shared handle: what the request handler, the indexer and the
// status read of upkeep (the thumbnail cache cap and its last measured size,
// the folders being removed, the cleanup state) and the job queue through
// which they hand work to the upkeep worker (agent/upkeep/worker.h). The write
// gate that compacting closes lives here too.
//
//   queue_upkeep_job(*upkeep, UpkeepJob::compact());
//   stop_upkeep(*upkeep);   // at shutdown: the worker ends once the queue closes
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "agent/index_control.h"
#include "agent/upkeep/write_gate.h"
#include "core/channel.h"
#include "proto/json_fwd.h"
#include "proto/output.h"

namespace morvel::agent {

// A job for the upkeep worker: a kind and, for a removal, the folder.
struct UpkeepJob {
  enum class Kind : uint8_t {
    RemoveFolder = 0,  // delete the folder's photos from the index, then the folder
    Housekeeping = 1,  // trim the thumbnail cache to its cap and measure it
    Compact = 2,       // compact the index; ends by reopening the write gate
  };
  Kind kind = Kind::Housekeeping;
  int64_t folder_id = 0;  // RemoveFolder only

  static UpkeepJob remove_folder(int64_t id) { return {Kind::RemoveFolder, id}; }
  static UpkeepJob housekeeping() { return {Kind::Housekeeping, 0}; }
  static UpkeepJob compact() { return {Kind::Compact, 0}; }
  bool operator==(const UpkeepJob&) const = default;
};

// Housekeeping queued by the indexer comes at most this often.
inline constexpr std::chrono::seconds kHousekeepingEvery{600};

// What the cleanup is doing: 0 idle, 1 freeing space, 2 compacting.
enum class CleanupKind : uint8_t { Idle = 0, Freeing = 1, Compacting = 2 };

// What freeing space and compacting are doing, in the detail the "cleanup"
// event reports. Only the fields of the current state mean anything.
struct CleanupStatus {
  enum class State : uint8_t { Idle, Freeing, Compacting, Freed, Refused, Failed };
  State state = State::Idle;
  uint64_t reclaimed = 0;  // freeing: bytes given back so far
  uint64_t total = 0;      // freeing: bytes the run means to give back
  uint64_t frees = 0;      // compacting: bytes it is expected to free
  uint64_t freed = 0;      // freed: bytes given back
  bool compacted = false;  // freed: by compacting rather than in steps
  uint64_t needs = 0;      // refused: free disk compacting needs
  uint64_t available = 0;  // refused: free disk there was
  std::chrono::steady_clock::time_point at{};  // when an end state (freed, refused, failed) was reached
};

struct Upkeep {
  std::shared_ptr<WriteGate> write_gate = std::make_shared<WriteGate>();
  std::atomic<uint64_t> thumbnail_cap{0};     // bytes; 0 when no cap is set
  std::atomic<int64_t> thumbnail_bytes{-1};   // last measured cache size; -1 while not measured
  std::atomic<uint8_t> cleanup{0};            // a CleanupKind
  std::mutex jobs_lock;                       // "upkeep jobs"
  std::optional<Sender<UpkeepJob>> jobs;      // none once upkeep is stopped
  // Folders whose removal is under way: hidden from search and timeline at
  // once, their photos deleted by the upkeep worker.
  std::mutex hidden_lock;                     // "hidden folders"
  std::set<int64_t> hidden_folders;
  std::atomic<uint64_t> compact_bytes{0};     // space the recorded compacting is expected to give back
  // When housekeeping was last queued by the indexer or the cap last set;
  // none until then.
  std::mutex budget_lock;                     // "budget clock"
  std::optional<std::chrono::steady_clock::time_point> budget_clock;
  // The detailed cleanup state; `cleanup` mirrors its kind for lock-free readers.
  std::mutex cleanup_lock;                    // "cleanup state"
  CleanupStatus cleanup_detail;
};

// Queues a job for the worker; false once upkeep has stopped.
bool queue_upkeep_job(Upkeep& upkeep, UpkeepJob job);

// The indexer's rule after each cycle: when housekeeping was never queued,
// or at least `every` ago, note `now` and queue it (true); otherwise nothing
// (also when the clock lies after `now`).
bool queue_housekeeping_if_due(Upkeep& upkeep, std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::duration every = kHousekeepingEvery);

// Closes the job queue so the worker ends; the caller joins it.
void stop_upkeep(Upkeep& upkeep);

// The cleanup as the status reports it.
CleanupKind cleanup_status(const Upkeep& upkeep);

// A copy of the detailed cleanup state.
CleanupStatus cleanup_detail(Upkeep& upkeep);
// Replaces the detailed cleanup state and the kind that mirrors it.
void set_cleanup_detail(Upkeep& upkeep, const CleanupStatus& status);

// The state as clients see it: {"state": "idle"}, {"paused", "reclaimed",
// "state": "freeing", "total"}, {"frees", "state": "compacting"},
// {"compacted", "freed", "state": "freed"}, {"available", "needs", "state":
// "refused"} or {"state": "failed"}. An end state reads as idle once 60 s
// have passed since it was reached.
proto::Json cleanup_status_json(const CleanupStatus& status, bool paused, std::chrono::steady_clock::time_point now);
proto::Json cleanup_status_json(Upkeep& upkeep, const IndexControl& control);

}  // namespace morvel::agent
