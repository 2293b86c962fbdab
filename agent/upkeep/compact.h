// The compact job: rebuilds the index once with VACUUM into incremental
// auto-vacuum mode, so that it gives free pages back by itself from then on.
// The request that asked for it closed the write gate; the job reopens it on
// every way it ends, and keeps the indexer off the index (the hold flag) while
// it runs. A quit interrupts VACUUM, which leaves the file as it was.
#pragma once

#include "agent/upkeep/job.h"

namespace morvel::agent {

enum class CompactEnd {
  Finished,       // compacted, refused or failed; the worker goes on
  StoppedByQuit,  // VACUUM was interrupted by the stop flag; the thread ends
};

CompactEnd compact_index(UpkeepJobContext& job);

}  // namespace morvel::agent
