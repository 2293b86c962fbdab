// What every job on the housekeeping thread works with: the thread's own
// read-write index connection and the shared state it reports through. Made
// once by the thread; borrowed by each job while it runs.
#pragma once

#include <filesystem>

#include "agent/index_control.h"
#include "agent/upkeep.h"
#include "db/sqlite.h"
#include "proto/message.h"

namespace morvel::agent {

inline constexpr std::string_view kUpkeepTarget = "morvel_agent::upkeep";

struct Housekeeping {
  db::Connection& conn;  // the housekeeping thread's own; never shared
  std::filesystem::path index_path;
  std::filesystem::path cache;
  Upkeep& upkeep;
  IndexControl& control;
  const proto::OutputSender& out;
  const IndexerWakeSender& wake;
};

// Sends "cleanup" with the current state's JSON.
void publish_cleanup(const Housekeeping& hk);

}  // namespace morvel::agent
