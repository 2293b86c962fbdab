// The indexing cycle as the indexer thread runs it: walk every library
// folder, retire what no walk saw, then run the index pass over the photos
// not indexed yet. The watcher, the models and the later passes join it as
// they arrive.
//
//   MORVEL_TRY_VOID(run_index_cycle(conn, cache, control, phase));
#pragma once

#include <cstdint>
#include <filesystem>

#include "agent/index_control.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::agent {

// The completion columns a cycle counts; a fixed set, so nothing but these
// names ever reaches the count's statement.
enum class Completion { Indexed, Texted, Faced };

// How many photos still lack that completion.
Result<int64_t> count_unset(db::Connection& conn, Completion column);

// One cycle. The phase is 1 while folders are walked and 2 while the index
// pass runs; the caller sets it back to 0. Stop seen between folders ends
// the cycle at once with success, before any row is retired. A folder that
// cannot be walked is logged and passed over; listing the folders, counting
// or the pass failing fails the cycle.
Result<void> run_index_cycle(db::Connection& conn, const std::filesystem::path& cache, const IndexControl& control,
                             IndexPhase& phase);

}  // namespace morvel::agent
