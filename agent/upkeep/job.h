// What every job on the upkeep worker works with: the worker's own
// read-write index connection and the shared state it reports through. Made
// once by the worker; borrowed by each job while it runs.
#pragma once

#include <filesystem>

#include "agent/index_control.h"
#include "agent/upkeep/upkeep.h"
#include "db/sqlite.h"
#include "proto/message.h"

namespace morvel::agent {

inline constexpr std::string_view kUpkeepTarget = "morvel_agent::upkeep";

struct UpkeepJobContext {
  db::Connection& conn;  // the worker's own; never shared
  std::filesystem::path index_path;
  std::filesystem::path cache;
  Upkeep& upkeep;
  IndexControl& control;
  const proto::OutputSender& out;
  const IndexerWakeSender& wake;
};

// Sends "cleanup" with the current state's JSON.
inline void publish_cleanup(const UpkeepJobContext& job) {
  proto::emit_event(job.out, "cleanup", cleanup_status_json(job.upkeep, job.control));
}

}  // namespace morvel::agent
