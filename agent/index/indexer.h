// The indexer thread, as start-up starts and shutdown joins it.
//
// The indexer runs one indexing cycle after another (agent/index/index_cycle.h) at
// a lowered priority, on its own connection: at start, on every wake and
// when the full-walk period passed without one. It ends promptly once the
// stop flag of `IndexControl` is set, so shutdown can join it.
//
//   std::thread indexer(indexer_thread, IndexerInputs{...});
//   ...
//   control->set_stop(); indexer.join();
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/index/idle_release.h"
#include "agent/index_control.h"
#include "agent/upkeep/upkeep.h"
#include "proto/message.h"
#include "search/lib.h"

namespace morvel::agent {

struct IndexerInputs {
  std::filesystem::path index_path;
  std::filesystem::path cache;
  std::filesystem::path models;
  std::optional<std::filesystem::path> places;
  std::shared_ptr<IndexControl> control;
  std::shared_ptr<IndexPhase> phase;
  std::shared_ptr<Upkeep> upkeep;
  IndexerWakeReceiver wake;
  IndexerWakeSender wake_sender;  // the indexer's own, for the folder watcher it will start
  // How often the stop flag is looked at while no wake comes.
  std::chrono::milliseconds stop_check{100};
  // How long the indexer sleeps without a wake before it walks every folder
  // again: with no folder watcher, five minutes.
  std::chrono::nanoseconds full_walk_period{std::chrono::seconds(300)};
};

// Runs until the stop flag is set or the wake channel is closed; at once
// when the index cannot be opened (logged).
void indexer_thread(IndexerInputs inputs);

}  // namespace morvel::agent
