// Upkeep: the agent's second background worker beside the indexer. One
// housekeeping thread takes jobs from a queue; the handle that start_upkeep
// gives holds what the request handler reads (the thumbnail cache cap and its
// last measured size) and the write gate that compacting closes.
//
// For now the housekeeping thread has no job of its own: it waits on its
// queue, reports the cleanup as idle, and ends when stop_upkeep closes the
// queue.
//
//   MORVEL_TRY(auto started, start_upkeep(index, cache, control, out, wake_tx));
//   ...
//   stop_upkeep(*started.upkeep);
//   started.housekeeping.join();
#pragma once

#include <atomic>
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

}  // namespace morvel::agent
