// Spreading one piece of work over a few threads at once: part 0 runs on
// the calling thread, every other part on a thread of its own that ends
// with it.
//
//   run_in_parallel(2, "text-tower", [&](size_t part) { part == 0 ? load_model() : load_tokenizer(); });
//
// For work that happens now and then and takes long beside starting a
// thread (loading models, building a library); work that repeats often and
// quickly keeps a team of its own (core/work_team.h).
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
