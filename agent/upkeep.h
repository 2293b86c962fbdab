// Upkeep: the agent's second background worker beside the indexer. One
// housekeeping thread takes jobs from a queue; the handle that start_upkeep
// gives holds what the request handler reads (the thumbnail cache cap and its
// last measured size) and the write gate that compacting closes.
//
// The housekeeping thread compacts the index on request (reopening the write
// gate however that ends) and deletes the photos of removed folders; it ends
// when the stop flag is set or stop_upkeep closes the queue.
//
//   MORVEL_TRY(auto started, start_upkeep(index, cache, control, out, wake_tx));
//   ...
//   stop_upkeep(*started.upkeep);
//   started.housekeeping.join();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/index_control.h"
#include "agent/write_gate.h"
#include "core/channel.h"
#include "core/error.h"
#include "proto/message.h"

namespace morvel::agent {

// A job for the housekeeping thread.
enum class UpkeepJob : uint8_t {
  Housekeeping = 0,
  RemoveFolders = 1,  // delete the photos of the hidden folders, then the folders
  Compact = 2,        // compact the index; ends by reopening the write gate
};

// What the cleanup is doing: 0 idle (the only state yet), 1 freeing space,
// 2 compacting requested.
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
  // once, their photos deleted by housekeeping.
  std::mutex hidden_lock;                     // "hidden folders"
  std::set<int64_t> hidden_folders;
  std::atomic<uint64_t> compact_bytes{0};     // space the recorded compacting is expected to give back
  // The detailed cleanup state; `cleanup` mirrors its kind for lock-free readers.
  std::mutex cleanup_lock;                    // "cleanup state"
  CleanupStatus cleanup_detail;
  // When the indexer last queued housekeeping; none until it first did.
  std::mutex budget_lock;                     // "budget clock"
  std::optional<std::chrono::steady_clock::time_point> budget_clock;
};

struct UpkeepStarted {
  std::shared_ptr<Upkeep> upkeep;
  std::thread housekeeping;
};

// Reads the thumbnail cap from the index ("thumbnails.cap"; a value that is
// not an unsigned decimal reads as 0) and starts the housekeeping thread.
// Fails with the index's error when it cannot be opened or read.
Result<UpkeepStarted> start_upkeep(const std::filesystem::path& index_path, const std::filesystem::path& cache,
                                   std::shared_ptr<IndexControl> control, proto::OutputSender out,
                                   IndexerWakeSender wake);

// Closes the job queue so the housekeeping thread ends; the caller joins it.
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
