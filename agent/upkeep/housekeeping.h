// The housekeeping job (the thumbnail cache trimmed to its cap, thumbnails
// no photo uses first, then measured for clients) and the sweep of the thumbnails a folder removal left
// because they were too young to delete.
#pragma once

#include "agent/upkeep/job.h"
#include "scan/thumbs.h"

namespace morvel::agent {

// A sweep that left files for later runs again this long after.
inline constexpr std::chrono::seconds kSweepAgain{60};

void run_housekeeping(UpkeepJobContext& job);

// The sweep the worker runs when job.sweep_at has come; clears it whatever
// the counts (a file still too young waits for the next removal's sweep).
void run_timed_sweep(UpkeepJobContext& job);

}  // namespace morvel::agent
