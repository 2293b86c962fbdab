// The upkeep worker: one thread that takes upkeep jobs from the queue one at
// a time, on its own read-write index connection: compacting (which reopens
// the write gate however it ends), folder removal and housekeeping. Between
// jobs it takes the steps of a freeing run, the batches of the picture run
// (agent/upkeep/pictures.h) and the sweep a removal left due.
// It ends when the stop flag is set or stop_upkeep closes the queue.
//
//   MORVEL_TRY(auto started, start_upkeep(index, cache, control, out, wake_tx));
//   ...
//   stop_upkeep(*started.upkeep);
//   started.worker.join();
#pragma once

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "agent/index_control.h"
#include "agent/upkeep/upkeep.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "proto/output.h"

namespace morvel::agent {

struct UpkeepStarted {
  std::shared_ptr<Upkeep> upkeep;
  std::thread worker;
};

// The jobs a start queues: one removal per folder still marked removed, in
// path order (each hidden at once and logged), then one housekeeping job.
Result<std::vector<UpkeepJob>> startup_jobs(db::Connection& conn, Upkeep& upkeep);

// Reads the thumbnail cap from the index ("thumbnails.cap"; a value that is
// not an unsigned decimal reads as 0), queues the removals a quit cut short
// and starts the worker. Fails with the index's error when it cannot be
// opened or read.
Result<UpkeepStarted> start_upkeep(const std::filesystem::path& index_path, const std::filesystem::path& cache,
                                   std::shared_ptr<IndexControl> control, proto::OutputSender out,
                                   IndexerWakeSender wake);

}  // namespace morvel::agent
