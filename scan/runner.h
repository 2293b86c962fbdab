// The analysis runner: the one way the analysis passes (index, text, faces)
// work through the photos they have not handled yet. A pass takes a batch,
// analyses its photos in parallel on the indexing pool, then stores the
// results in one write transaction; a photo whose analysis failed is recorded
// in `scan_error` so that the pass leaves it alone until its file changes.
// Between batches it obeys the pause, stop and hold flags and rests in
// proportion to the work just done, by the shared pace.
//
//   PassWork<Analysis> work{Pass::Index, kSelection, analyse, write};
//   MORVEL_TRY(PassReport report, run_pass(conn, control, work));
//
// Everything here runs on the pass's own thread with that thread's own
// connection; only the analysis runs on the pool's workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/index_control.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "scan/file_identity.h"
#include "scan/indexing_pool.h"

namespace morvel::scan {

using agent::IndexControl;
using agent::Pace;

// Which pass a failure belongs to; the name is what `scan_error.pass` holds.
enum class Pass : uint8_t { Walk = 0, Index = 1, Text = 2, Faces = 3 };
std::string_view pass_name(Pass pass);

// One photo of a batch, in the column order every selection statement gives:
// id, path, size_bytes, mtime_ns, hash; a selection may add dev, ino,
// born_ns and fs_uuid after them.
struct PendingPhoto {
  int64_t id = 0;
  std::string path;
  int64_t size_bytes = 0;
  int64_t mtime_ns = 0;
  std::optional<std::vector<uint8_t>> hash;  // from an earlier index pass
  // The file the walk recorded, where the selection gives it: the pass
  // reads only that file (scan/file_identity.h).
  std::optional<RecordedFile> recorded;
};

// Photos a run stored and photos it recorded as failed.
struct PassReport {
  uint64_t done = 0;
  uint64_t failed = 0;
  bool operator==(const PassReport&) const = default;
};
// "{"done":N,"failed":N}", as the logs carry it.
std::string report_text(const PassReport& report);

inline constexpr size_t kBatchSize = 64;
inline constexpr size_t kSmallBatchSize = 8;  // while the user is busy or the pace yields
inline constexpr std::chrono::milliseconds kNap{100};
inline constexpr std::chrono::seconds kLongestPause{5};

// 8 while busy is set or the pace is yield, else 64.
size_t batch_size(const IndexControl& control);

// The pause after a batch that took `work`: work × 0 at full pace, × 1 at
// gentle, × 3 at yield or whenever busy is set, at most 5 s.
std::chrono::nanoseconds pause_length(const IndexControl& control, std::chrono::nanoseconds work);

// Sleeps the pause in naps of at most 100 ms, working its length out again
// after every nap, so a change of pace acts on a pause already running. Ends
// at once when stop is set.
void pace_pause(const IndexControl& control, std::chrono::nanoseconds work);

// Waits in 100 ms naps while compacting holds the index. False when stop is
// set at the end, true otherwise (also when hold was never set).
bool wait_while_held(const IndexControl& control);

// Runs the statement with ?1 bound to `batch`, ?2 to `folders_away` and ?3
// to `photos_away` as JSON arrays when any is given, and reads its rows.
Result<std::vector<PendingPhoto>> select_pending(db::Connection& conn, std::string_view statement, size_t batch,
                                                 std::span<const int64_t> folders_away = {},
                                                 std::span<const int64_t> photos_away = {});

// Whether the photo's row is still there; no row is false, not an error.
Result<bool> photo_exists(db::Connection& conn, int64_t photo_id);

// Logs WARN "pass failed on photo" and records (or counts once more) the
// failure with the whole error chain.
Result<void> record_scan_failure(db::Connection& conn, Pass pass, int64_t photo_id, const Error& error);

// What a pass brings to the loop.
template <typename Analysis>
struct PassWork {
  Pass pass = Pass::Index;
  // Returns the five PendingPhoto columns, takes the batch size as ?1 and
  // leaves out photos with a `scan_error` row of this pass.
  std::string_view selection;
  // Called on several workers at once.
  std::function<Result<Analysis>(const PendingPhoto&)> analyse;
  // Stores one good result; runs inside the batch's transaction.
  std::function<Result<void>(db::Connection&, const PendingPhoto&, const Analysis&)> write;
  // When set, asked before each good result is stored, inside the batch's
  // transaction. No leaves the photo as it is (nothing written, not
  // counted, any failure row kept) and ends the pass with that batch, since
  // the next selection would only find the same photos again.
  std::function<Result<bool>(db::Connection&)> still_wanted;
  // When set, a photo whose analysis failed while its file is gone (moved
  // or deleted under the pass), or failed with kNotTheRecordedFile, gets no
  // failure record: the next walk moves or retires its row, and a moved
  // photo is analysed under its new path. The rest of the run passes it
  // over. One whose drive is away (scan/unmounted_drives.h) waits for it
  // with the photos beside it on that drive: the rest of the run leaves
  // them out, which the selection does for the photos listed at ?3. For
  // passes that read the photo's own file.
  bool leave_vanished_to_walk = false;
  // Library folders that cannot be reached now: the walk keeps their photos
  // until they are back, and none of their files can be read meanwhile, so
  // the pass leaves them out rather than trying them again and again. Only
  // for a selection that leaves out the folders listed at ?2.
  std::vector<int64_t> folders_away;
  // When set, called before each batch is analysed: what the analysis
  // keeps from photo to photo of a batch (a file system's UUID by device)
  // is looked up anew, as drives may have been swapped while the pass
  // waited between batches (paused, or resting at its pace).
  std::function<void()> before_batch;
  // Where the analysis runs: the process's pool unless a test says otherwise.
  std::function<IndexingPool*()> pool = indexing_pool;
};

// What an exception thrown by the work on one photo stands for: "out of
// memory" for memory that ran out (a photo's decode the likeliest), else its
// own text.
Error exception_error(const std::exception& thrown);

// One photo's analysis. One that throws fails that photo alone, like any
// other failure of its analysis: "analysing {path}: out of memory".
template <typename Analysis>
Result<Analysis> analyse_one(const PassWork<Analysis>& work, const PendingPhoto& photo) {
  try {
    return work.analyse(photo);
  } catch (const std::exception& thrown) {
    return fail_with(exception_error(thrown), "analysing " + photo.path);
  }
}

// The part of the loop that does not depend on the analysis's type.
struct BatchSteps {
  std::function<void(const std::vector<PendingPhoto>&)> analyse;  // analyses the whole batch
  std::function<const Error*(size_t)> failure;                    // photo i's failure, or nullptr
  std::function<Result<void>(db::Connection&, size_t)> write;     // stores photo i's result
  std::function<Result<bool>(db::Connection&)> still_wanted;      // optional: see PassWork
  bool leave_vanished_to_walk = false;                            // see PassWork
  std::span<const int64_t> folders_away;                          // see PassWork
};
Result<PassReport> run_pass_batches(db::Connection& conn, const IndexControl& control, Pass pass,
                                    std::string_view selection, const BatchSteps& steps);

// Runs the pass until nothing is left to select, stop is seen, the indexer
// has a wake for the pass to give way to (after a batch), or a database
// error ends it (that batch's writes are rolled back).
template <typename Analysis>
Result<PassReport> run_pass(db::Connection& conn, const IndexControl& control, const PassWork<Analysis>& work) {
  std::vector<std::optional<Result<Analysis>>> results;
  const std::vector<PendingPhoto>* photos = nullptr;
  BatchSteps steps;
  steps.analyse = [&](const std::vector<PendingPhoto>& batch) {
    if (work.before_batch) work.before_batch();
    photos = &batch;
    results.clear();
    results.resize(batch.size());
    analyse_each(work.pool(), batch.size(), [&](size_t i) { results[i].emplace(analyse_one(work, batch[i])); });
  };
  steps.failure = [&](size_t i) -> const Error* { return *results[i] ? nullptr : &results[i]->error(); };
  steps.write = [&](db::Connection& c, size_t i) { return work.write(c, (*photos)[i], **results[i]); };
  steps.still_wanted = work.still_wanted;
  steps.leave_vanished_to_walk = work.leave_vanished_to_walk;
  steps.folders_away = work.folders_away;
  return run_pass_batches(conn, control, work.pass, work.selection, steps);
}

}  // namespace morvel::scan
