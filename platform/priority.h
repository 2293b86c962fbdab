// Background threads run below the user's own programs: the indexer, the
// indexing workers and the inference threads lower their own priority when
// they start.
//
//   if (auto lowered = lower_thread_priority(); !lowered) log the warning and go on;
#pragma once

#include "core/error.h"

namespace morvel::platform {

// The niceness background threads take: that of a utility task, below the
// default 0 of interactive programs.
inline constexpr int kBackgroundNice = 10;

// Lowers the calling thread (only it, not the whole process) to the
// background priority. The error is the system's text for why it could not.
Result<void> lower_thread_priority();

}  // namespace morvel::platform
