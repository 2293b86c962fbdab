// What every job on the upkeep worker works with: the worker's own
// read-write index connection, the shared state it reports through, and what
// the worker keeps between jobs (the freeing run and the picture hashes in
// progress, the sweep left due). Made once by the worker; borrowed by each
// job while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "agent/index_control.h"
#include "agent/upkeep/upkeep.h"
#include "db/sqlite.h"
#include "proto/output.h"

namespace morvel::agent {

inline constexpr std::string_view kUpkeepTarget = "morvel_agent::upkeep";

// A run giving the index's free pages back in paced steps; at most one, held
// by the worker. Counts are in pages; bytes are pages × page size.
struct FreeingRun {
  using Clock = std::chrono::steady_clock;
  Clock::time_point started;
  Clock::time_point last_step;
  Clock::duration last_step_took{};
  Clock::time_point last_publish;
  uint64_t total_pages = 0;
  uint64_t freed_pages = 0;
  uint64_t page_size = 0;
  uint64_t freed_at_start = 0;
  uint64_t steps = 0;
  bool paused = false;

  uint64_t freed_bytes() const { return freed_pages * page_size; }
  uint64_t total_bytes() const { return total_pages * page_size; }
};

// The run giving picture hashes to the photos read before they were kept
// (agent/upkeep/pictures.h); at most one, held by the worker.
struct PictureRun {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_batch;
  Clock::duration last_batch_took{};
  int64_t hashed = 0;
  int64_t passed_over = 0;
};

struct UpkeepJobContext {
  db::Connection& conn;  // the worker's own; never shared
  std::filesystem::path index_path;
  std::filesystem::path cache;
  Upkeep& upkeep;
  IndexControl& control;
  const proto::OutputSender& out;
  const IndexerWakeSender& wake;
  std::optional<FreeingRun> freeing{};
  std::optional<PictureRun> pictures{};
  // When the sweep of thumbnails a removal left for later runs again.
  std::optional<std::chrono::steady_clock::time_point> sweep_at{};
};

// How long a background step is followed by a pause, in multiples of the
// step's own length: 0 at the pace "full", 1 "gentle", 3 "yield" or busy.
int pace_factor(const IndexControl& control);

// Sends "cleanup" with the current state's JSON.
void publish_cleanup(const UpkeepJobContext& job);

}  // namespace morvel::agent
