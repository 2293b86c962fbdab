// Spreading one short piece of work over a few threads at once: part 0 runs
// on the calling thread, every other part on a thread of its own that ends
// with it.
//
//   run_in_parallel(4, "content-read", [&](size_t part) { read_my_share(part, 4); });
//
// For work measured in milliseconds that a caller waits for (a search's
// read-back), where starting a thread costs little beside it; long work
// that repeats keeps a team of its own (scan/work_team.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace morvel {

// Runs body(0) … body(parts − 1) and returns once every one has returned.
// Each part but the first runs on a new thread named `name`; a part whose
// thread cannot be started runs on the calling thread instead, after the
// first, so every part always runs. No part may throw.
void run_in_parallel(size_t parts, const std::string& name, const std::function<void(size_t part)>& body);

}  // namespace morvel
