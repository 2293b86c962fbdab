// The indexer thread and the idle-release thread, as start-up starts and
// shutdown joins them, and the models archive that ships with the agent.
//
// The indexer runs one indexing cycle after another (agent/index/index_cycle.h) at
// a lowered priority, on its own connection: at start, on every wake and
// when the full-walk period passed without one. The idle-release thread
// only ticks for now. Both end promptly once the stop flag of
// `IndexControl` is set, so shutdown can join them.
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

#include "agent/index_control.h"
#include "agent/upkeep/upkeep.h"
#include "proto/message.h"
#include "search/lib.h"

namespace morvel::agent {

// The text-model slot is search's: the search handler fills it, the idle
// release empties it after the quiet spell.
using TextTowerSlot = search::TextTowerSlot;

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

struct IdleReleaseInputs {
  std::filesystem::path index_path;
  std::filesystem::path models;
  std::shared_ptr<IndexControl> control;
  std::shared_ptr<IndexPhase> phase;
  std::shared_ptr<TextTowerSlot> text_tower;
  proto::OutputSender out;
  std::chrono::milliseconds tick{400};
};

// Every tick, until the stop flag is set.
void idle_release_thread(IdleReleaseInputs inputs);

// The models archive that ships with the agent: MORVEL_BUNDLED_MODELS when
// set; else the first regular file among "models.tar.zst" beside the
// executable and "Resources/models.tar.zst" in the executable folder's parent;
// else the bare name "models.tar.zst".
std::filesystem::path bundled_models_archive();
std::filesystem::path bundled_models_archive_for(const std::optional<std::filesystem::path>& executable,
                                                 const char* morvel_bundled_models);

}  // namespace morvel::agent
