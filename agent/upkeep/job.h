// What every job on the upkeep worker works with: the worker's own
// read-write index connection, the shared state it reports through, and what
// the worker keeps between jobs (the freeing run in progress, the sweep left
// due). Made once by the worker; borrowed by each job while it runs.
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

struct UpkeepJobContext {
  db::Connection& conn;  // the worker's own; never shared
  std::filesystem::path index_path;
  std::filesystem::path cache;
  Upkeep& upkeep;
  IndexControl& control;
  const proto::OutputSender& out;
  const IndexerWakeSender& wake;
  std::optional<FreeingRun> freeing{};
  // When the sweep of thumbnails a removal left for later runs again.
  std::optional<std::chrono::steady_clock::time_point> sweep_at{};
};

// Sends "cleanup" with the current state's JSON.
void publish_cleanup(const UpkeepJobContext& job);

}  // namespace morvel::agent
