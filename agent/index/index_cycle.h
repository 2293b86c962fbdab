// One indexing cycle, as the indexer thread runs it: list the library
// folders, keep their watches in step, walk every folder (or apply only the
// paths the watcher reported), run the index pass over new photos, name the
// places where photos were taken, then the text and faces passes. Every step
// is gated by what is cheap to find out (a count of photos still to do, a
// model file, a setting), so a cycle with nothing to do costs a few queries;
// each model lives only for its own step.
//
//   MORVEL_TRY_VOID(run_index_cycle(conn, config, control, phase, watch, walk_all));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "agent/index_control.h"
#include "agent/index/watch.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::agent {

// The paths start-up gives the indexer.
struct IndexerConfig {
  std::filesystem::path index_path;
  std::filesystem::path cache;   // the thumbnail cache
  std::filesystem::path models;
  std::optional<std::filesystem::path> places;  // given with --places
};

// The completion columns a cycle counts; a fixed set, so nothing but these
// names ever reaches the count's statement.
enum class Completion { Indexed, Texted, Faced };

// How many photos still lack that completion.
Result<int64_t> count_unset(db::Connection& conn, Completion column);

// The photos indexed without an image embedding, leaving out those whose
// index pass failed: the embedding is made there and would only fail again.
Result<int64_t> count_awaiting_embedding(db::Connection& conn);
// Sends those photos back to the index pass; gives how many went.
Result<int64_t> requeue_for_embedding(db::Connection& conn);

// The walk's test of whether a library folder can be reached
// (scan/folder_reach.h) over the connection; an index error reads as not
// reachable, so nothing of the folder is retired on it.
FolderReachable folder_reachability(db::Connection& conn);

// One cycle: the folders, then the passes in their fixed order. The phase is
// 1 while folders are walked, 2 for each run of the index pass, 3 for the text pass, 4 for the faces pass, 5 while faces are
// grouped; the caller sets it back to 0. Every folder is walked or has its
// changes written before any of them retires rows, so a photo moved between
// library folders keeps its row. Stop seen between folders ends the cycle at
// once with success, before any row is retired; so does a wake the indexer
// has waiting, seen between the steps after the folders (a pass gives way to
// it between its batches), once what photos that left held is given to the
// photos that came (db/photo_hold.h, db/drive_copies.h). A folder that
// cannot be walked is logged and passed over; listing the folders, a count, a pass or
// an index error of a later step fails the cycle. The image tower is loaded
// for each run of the index pass and dropped when the run ends; a model that
// would not load is tried once a cycle. Photos indexed without it go back to
// the pass only once it loads. A folder whose walk, or the writing of whose
// changes, failed waits in the watch's `walk_again` for a later cycle to walk
// it whole.
Result<void> run_index_cycle(db::Connection& conn, const IndexerConfig& config, const IndexControl& control,
                             IndexPhase& phase, FolderWatch& watch, bool walk_all);

}  // namespace morvel::agent
