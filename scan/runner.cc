#include "scan/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>
#include <unordered_set>

#include "core/log.h"
#include "db/lib.h"
#include "db/photo_set.h"
#include "db/rows.h"
#include "scan/log_targets.h"
#include "scan/unmounted_drives.h"

namespace morvel::scan {
namespace {

using Clock = std::chrono::steady_clock;

// Step 1 of the loop: waits while paused or held. False when stop is set.
bool wait_to_go_on(const IndexControl& control) {
  for (;;) {
    if (control.is_stopping()) return false;
    if (!control.is_paused() && !control.is_held()) return true;
    control.wait_for_stop(kNap);
  }
}

// Whether the photo's file is gone from its path, or another file lies
// there now: not "there but failing".
bool went_from_its_path(const PendingPhoto& photo, const Error& failure) {
  if (failure.root() == kNotTheRecordedFile) return true;
  struct stat st {};
  return ::lstat(photo.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Which photos of the batch failed as their files went from their paths,
// when the pass leaves those to the walk. A photo whose drive is away joins
// `away`, with the photos beside it on the drive.
Result<std::vector<bool>> photos_that_went(db::Connection& conn, Pass pass, const std::vector<PendingPhoto>& batch,
                                           const BatchSteps& steps, std::set<int64_t>& away) {
  std::vector<bool> went(batch.size());
  if (!steps.leave_vanished_to_walk) return went;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Error* failure = steps.failure(i);
    went[i] = failure && went_from_its_path(batch[i], *failure);
    if (!went[i] || away.contains(batch[i].id)) continue;
    MORVEL_TRY(std::vector<int64_t> waiting, photos_away_with(conn, batch[i].id));
    if (waiting.empty()) continue;
    log_event(LogLevel::Debug, log_target::kRunner, "photos wait for their drive, which is away",
              {field_display("pass", pass_name(pass)), field("photos", static_cast<int64_t>(waiting.size()))});
    away.insert(waiting.begin(), waiting.end());
  }
  return went;
}

}  // namespace

std::string_view pass_name(Pass pass) {
  switch (pass) {
    case Pass::Walk: return "walk";
    case Pass::Index: return "index";
    case Pass::Text: return "text";
    case Pass::Faces: return "faces";
  }
  return "index";
}

std::string report_text(const PassReport& r) {
  return "{\"done\":" + std::to_string(r.done) + ",\"failed\":" + std::to_string(r.failed) + "}";
}

size_t batch_size(const IndexControl& control) {
  return control.is_busy() || control.current_pace() == Pace::Yield ? kSmallBatchSize : kBatchSize;
}

std::chrono::nanoseconds pause_length(const IndexControl& control, std::chrono::nanoseconds work) {
  int multiplier = 0;
  if (control.is_busy()) {
    multiplier = 3;
  } else {
    switch (control.current_pace()) {
      case Pace::Full: multiplier = 0; break;
      case Pace::Gentle: multiplier = 1; break;
      case Pace::Yield: multiplier = 3; break;
    }
  }
  // Compared before multiplying, so a very long batch cannot overflow.
  if (multiplier == 0 || work <= std::chrono::nanoseconds::zero()) return {};
  const std::chrono::nanoseconds longest = kLongestPause;
  if (work >= longest / multiplier) return longest;
  return std::min(work * multiplier, longest);
}

void pace_pause(const IndexControl& control, std::chrono::nanoseconds work) {
  const auto start = Clock::now();
  for (;;) {
    if (control.is_stopping()) return;
    const auto target = pause_length(control, work);
    const auto elapsed = Clock::now() - start;
    if (elapsed >= target) return;
    control.wait_for_stop(std::min<std::chrono::nanoseconds>(target - elapsed, kNap));
  }
}

bool wait_while_held(const IndexControl& control) {
  while (control.is_held()) {
    if (control.wait_for_stop(kNap)) return false;
  }
  return !control.is_stopping();
}

Result<std::vector<PendingPhoto>> select_pending(db::Connection& conn, std::string_view statement, size_t batch,
                                                 std::span<const int64_t> folders_away,
                                                 std::span<const int64_t> photos_away) {
  MORVEL_TRY(auto stmt, conn.prepare(statement));
  stmt.bind(1, static_cast<int64_t>(batch));
  if (!folders_away.empty()) stmt.bind(2, db::json_ids(folders_away));
  if (!photos_away.empty()) stmt.bind(3, db::json_ids(photos_away));
  return db::collect_rows(stmt, [](const db::Row& r) -> Result<PendingPhoto> {
    PendingPhoto p;
    MORVEL_TRY(p.id, r.int64(0));
    MORVEL_TRY(p.path, r.text(1));
    MORVEL_TRY(p.size_bytes, r.int64(2));
    MORVEL_TRY(p.mtime_ns, r.int64(3));
    MORVEL_TRY(p.hash, r.opt_blob(4));
    if (r.count() > 5) {
      RecordedFile& f = p.recorded.emplace();
      MORVEL_TRY(f.dev, r.opt_int64(5));
      MORVEL_TRY(f.ino, r.opt_int64(6));
      MORVEL_TRY(f.born_ns, r.opt_int64(7));
      MORVEL_TRY(f.fs_uuid, r.opt_text(8));
    }
    return p;
  });
}

Result<bool> photo_exists(db::Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto found, conn.query_int64("SELECT 1 FROM photo WHERE id = ?1", std::vector<db::SqlValue>{photo_id}));
  return found.has_value();
}

Result<void> record_scan_failure(db::Connection& conn, Pass pass, int64_t photo_id, const Error& error) {
  log_event(LogLevel::Warn, log_target::kRunner, "pass failed on photo",
            {field_display("pass", pass_name(pass)), field("photo", photo_id), field_error("error", error)});
  const std::vector<db::SqlValue> values = {photo_id, std::string(pass_name(pass)), error.text(),
                                            db::unix_now()};
  return conn.execute(
      "INSERT INTO scan_error (photo_id, pass, message, failed_at, attempts) VALUES (?1, ?2, ?3, ?4, 1) "
      "ON CONFLICT (photo_id, pass) DO UPDATE SET message = ?3, failed_at = ?4, attempts = attempts + 1",
      values);
}

Error exception_error(const std::exception& thrown) {
  return Error(dynamic_cast<const std::bad_alloc*>(&thrown) ? "out of memory" : thrown.what());
}

Result<PassReport> run_pass_batches(db::Connection& conn, const IndexControl& control, Pass pass,
                                    std::string_view selection, const BatchSteps& steps) {
  PassReport report;
  const std::string name(pass_name(pass));
  // Photos whose file went under the pass: left to the walk, passed over by
  // the rest of the run. Once a batch's worth went, files are being moved
  // about under the pass: it ends, and the next cycle's walk goes first.
  std::unordered_set<int64_t> vanished;
  // Photos of drives away, found by a photo of theirs whose file went: they
  // wait for their drive, and the run goes on without them.
  std::set<int64_t> away;
  for (;;) {
    if (!wait_to_go_on(control)) return report;
    const auto started = Clock::now();
    const size_t size = batch_size(control);
    MORVEL_TRY(auto batch, select_pending(conn, selection, size + vanished.size(), steps.folders_away,
                                          std::vector<int64_t>(away.begin(), away.end())));
    std::erase_if(batch, [&](const PendingPhoto& p) { return vanished.contains(p.id); });
    if (batch.size() > size) batch.resize(size);
    if (batch.empty()) return report;

    // The whole batch is analysed before anything is written, so the write
    // lock is held only for the writes.
    steps.analyse(batch);

    // Asked before the write transaction: it looks at the file systems.
    MORVEL_TRY(std::vector<bool> went, photos_that_went(conn, pass, batch, steps, away));

    PassReport stored;
    bool held_back = false;
    MORVEL_TRY(auto tx, db::Transaction::begin(conn, true));
    MORVEL_TRY(auto clear_failure, conn.prepare("DELETE FROM scan_error WHERE photo_id = ?1 AND pass = ?2"));
    for (size_t i = 0; i < batch.size(); ++i) {
      // A photo whose row went meanwhile (its folder removed, its file
      // retired) leaves nothing behind.
      MORVEL_TRY(bool exists, photo_exists(conn, batch[i].id));
      if (!exists) continue;
      if (const Error* failure = steps.failure(i)) {
        if (went[i]) {
          if (away.contains(batch[i].id)) continue;
          log_event(LogLevel::Debug, log_target::kRunner, "the file went while the pass read it, leaving it to the walk",
                    {field_display("pass", pass_name(pass)), field("photo", batch[i].id)});
          vanished.insert(batch[i].id);
          continue;
        }
        MORVEL_TRY_VOID(record_scan_failure(conn, pass, batch[i].id, *failure));
        ++stored.failed;
        continue;
      }
      if (steps.still_wanted) {
        MORVEL_TRY(bool wanted, steps.still_wanted(conn));
        if (!wanted) {
          held_back = true;
          continue;
        }
      }
      MORVEL_TRY_VOID(steps.write(conn, i));
      clear_failure.bind(1, batch[i].id).bind(2, name);
      MORVEL_TRY_VOID(clear_failure.run());
      MORVEL_TRY_VOID(clear_failure.reset());
      ++stored.done;
    }
    MORVEL_TRY_VOID(tx.commit());
    report.done += stored.done;
    report.failed += stored.failed;
    if (held_back || vanished.size() >= kBatchSize) return report;
    if (control.should_give_way()) return report;

    pace_pause(control, Clock::now() - started);
  }
}

}  // namespace morvel::scan
