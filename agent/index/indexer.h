// The indexer thread and the idle-release thread, as start-up starts and
// shutdown joins them.
//
// The indexer runs one indexing cycle after another (agent/index/index_cycle.h) at
// a lowered priority, on its own connection, with the folder watcher's
// state: the first cycle walks every folder; later ones walk every folder
// after a rescan or housekeeping wake and on the periodic full walk (hourly
// while every folder is watched, every five minutes while one is polled),
// and otherwise apply the paths the watcher reported; while a library folder
// cannot be reached, a cycle follows within `return_poll` of its return. A
// cycle that failed is tried again with a growing back-off, and a wake that
// arrives during a long pass makes the pass give way after its batch. The idle-release
// thread publishes "progress" on its tick. Both end promptly once the stop flag of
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
#include "platform/folder_events.h"
#include "proto/output.h"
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
  // The periodic full walk: while every folder is watched, and while one is
  // polled (or no folder can be watched).
  std::chrono::nanoseconds full_walk_watched{std::chrono::hours(1)};
  std::chrono::nanoseconds full_walk_polled{std::chrono::minutes(5)};
  // After a change, further wakes are gathered until this long passes
  // without one, at most `gather_longest`.
  std::chrono::milliseconds gather_quiet{std::chrono::seconds(1)};
  std::chrono::milliseconds gather_longest{std::chrono::seconds(10)};
  // Housekeeping is queued after a cycle at most this often.
  std::chrono::nanoseconds housekeeping_every{std::chrono::minutes(10)};
  // How often an index that would not open is tried again.
  std::chrono::milliseconds open_retry{std::chrono::seconds(30)};
  // While a library folder cannot be reached, how often the indexer looks
  // whether it is back: nothing else tells of a drive plugged in again or a
  // folder moved back, and the returning folder is then watched and walked.
  std::chrono::milliseconds return_poll{std::chrono::seconds(2)};
  // The folder watcher's limits; tests lower them.
  platform::FolderEventsOptions watch_options{};
  // A cycle that failed (a full disk, a lock held too long) is tried again
  // after this long, twice as long after each further failure, at most
  // `retry_longest`, so indexing finishes by itself once the cause is gone.
  std::chrono::milliseconds retry_first{std::chrono::seconds(2)};
  std::chrono::milliseconds retry_longest{std::chrono::seconds(60)};
  // After a cycle whose pass gave way to a wake, the next cycle gives way only
  // once it has run this long: changes arriving without end still let the
  // passes get on.
  std::chrono::milliseconds give_way_spacing{std::chrono::seconds(10)};
};

// Runs until the stop flag is set or the wake channel is closed. An index
// that does not open is logged once and tried again every `open_retry`.
void indexer_thread(IndexerInputs inputs);

struct IdleReleaseInputs {
  std::filesystem::path index_path;
  std::filesystem::path models;
  std::shared_ptr<IndexControl> control;
  std::shared_ptr<IndexPhase> phase;
  std::shared_ptr<TextTowerSlot> text_tower;
  proto::OutputSender out;
  std::chrono::milliseconds tick{400};
  // How often an index that would not open is tried again.
  std::chrono::milliseconds open_retry{std::chrono::seconds(30)};
};

// Every tick, until the stop flag is set or the outgoing channel is closed:
// lets the signatures and the text tower go after the quiet spell
// (agent/index/idle_release.h), and sends "progress" when the library's counts, the phase or the paused flag
// changed. An index that does not open is logged once and tried again every
// `open_retry`.
void idle_release_thread(IdleReleaseInputs inputs);

}  // namespace morvel::agent
