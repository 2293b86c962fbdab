#include "agent/upkeep/folder_removal.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "agent/upkeep/freeing.h"
#include "agent/upkeep/housekeeping.h"
#include "agent/upkeep/library.h"
#include "core/log.h"
#include "db/face.h"
#include "db/folders.h"
#include "db/lock_wait.h"
#include "db/space.h"
#include "db/tags.h"

namespace morvel::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kBatch = 1000;
// A batch is deleted in steps, each of about this long: after any step the
// batch ends early when another writer waits, so a request waits for one
// step, never for a whole batch or for the batches that follow at once.
// Photos differ much in what goes with them (faces, text, embeddings), so
// the step is sized by time rather than by count.
constexpr auto kStepTime = std::chrono::milliseconds(10);
constexpr int64_t kLeastStep = 10;
// Clients see the count left fall at most this often while photos go.
constexpr auto kLibraryEvery = std::chrono::seconds(1);

void unhide(Upkeep& upkeep, int64_t id) {
  std::lock_guard lock(upkeep.hidden_lock);
  upkeep.hidden_folders.erase(id);
}

struct Batch {
  int64_t deleted = 0;
  bool waited_for = false;  // another writer asked for the lock meanwhile
};

// Photos per step, adjusted after every step to what the last one took;
// the first is the smallest.
struct StepSize {
  int64_t photos = kLeastStep;

  // At most twice as many photos each time: one quick step may be luck.
  void took(int64_t deleted, Clock::duration time) {
    const double scale = std::min(2.0, std::chrono::duration<double>(kStepTime) /
                                           std::chrono::duration<double>(std::max<Clock::duration>(time, {})));
    photos = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(deleted) * scale), kLeastStep, kBatch);
  }
};

// Deletes up to one batch of the folder's photos while it is still marked
// removed: none also when the folder came back.
Result<Batch> delete_batch(db::Connection& conn, int64_t id, StepSize& step) {
  const uint64_t waits_before = db::lock_waits_elsewhere();
  MORVEL_TRY(auto tx, db::Transaction::begin(conn, true));
  const std::vector<db::SqlValue> by_id{id};
  MORVEL_TRY(auto removed, conn.query_int64("SELECT removed_at IS NOT NULL FROM folder WHERE id = ?1", by_id));
  if (!removed || *removed == 0) return Batch{};  // the transaction rolls back
  // Made once a batch, run once a step.
  MORVEL_TRY(auto remove,
             conn.prepare("DELETE FROM photo WHERE id IN\n(SELECT id FROM photo WHERE folder_id = ?1 LIMIT ?2)"));
  Batch batch;
  while (batch.deleted < kBatch) {
    const int64_t asked = std::min(step.photos, kBatch - batch.deleted);
    const auto began = Clock::now();
    MORVEL_TRY_VOID(remove.reset());
    remove.bind(1, id).bind(2, asked);
    MORVEL_TRY_VOID(remove.run());
    const int64_t n = conn.changes();
    batch.deleted += n;
    if (n < asked) break;  // the folder has no photos left
    step.took(n, Clock::now() - began);
    if (db::lock_waits_elsewhere() != waits_before) {
      batch.waited_for = true;
      break;
    }
  }
  MORVEL_TRY_VOID(tx.commit());
  return batch;
}

struct Progress {
  int64_t deleted = 0;
  bool row_deleted = false;  // else the folder came back
};

Result<Progress> delete_photos_then_folder(UpkeepJobContext& job, int64_t id, bool& paused) {
  Progress p;
  StepSize step;
  auto last_publish = Clock::now();
  for (;;) {
    if (job.control.is_stopping()) {
      paused = true;
      return p;
    }
    MORVEL_TRY(Batch batch, delete_batch(job.conn, id, step));
    if (batch.deleted == 0) break;
    p.deleted += batch.deleted;
    // The next batch would take the lock again at once, before a waiter
    // sleeping on it could.
    if (batch.waited_for) db::let_waiting_writers_in();
    if (Clock::now() - last_publish >= kLibraryEvery) {
      publish_library_state(job.conn, job.out, job.upkeep);
      last_publish = Clock::now();
    }
  }
  const std::vector<db::SqlValue> by_id{id};
  MORVEL_TRY_VOID(job.conn.execute("DELETE FROM folder WHERE id = ?1 AND removed_at IS NOT NULL", by_id));
  p.row_deleted = job.conn.changes() > 0;
  return p;
}

// What follows the folder row's deletion up to its log; an error stops the
// removal with the row already gone. Gives the sweep's counts.
Result<scan::SweepCounts> after_folder_deleted(UpkeepJobContext& job, int64_t id,
                                               const std::optional<std::string>& path, int64_t deleted,
                                               Clock::time_point started) {
  MORVEL_TRY(int64_t tags, db::prune_tags(job.conn));
  MORVEL_TRY(int64_t groups, db::prune_face_groups(job.conn));
  if (path) {
    // A library folder inside or around the removed one lost the photos they
    // shared; walking every folder brings those back.
    MORVEL_TRY(auto folders, db::list_folders(job.conn));
    std::vector<std::string> paths;
    for (const auto& f : folders) paths.push_back(f.path);
    if (paths_overlap_any(paths, *path)) (void)job.wake.send(IndexerWake::WalkAll);
  }
  MORVEL_TRY(bool truncated, db::checkpoint_wal(job.conn));
  MORVEL_TRY(scan::SweepCounts swept, scan::sweep_thumbnails(job.conn, job.cache), "sweeping thumbnails");
  log_event(LogLevel::Info, kUpkeepTarget, "folder removed from the index, files untouched",
            {{"folder", std::to_string(id)},
             {"photos", std::to_string(deleted)},
             {"tags", std::to_string(tags)},
             {"groups", std::to_string(groups)},
             {"thumbnails", std::to_string(swept.deleted)},
             {"thumbnail_bytes", std::to_string(swept.bytes)},
             {"thumbnails_later", std::to_string(swept.later)},
             {"log_truncated", truncated ? "true" : "false"},
             {"took_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                                            .count())}});
  return swept;
}

RemovalEnd stopped(UpkeepJobContext& job, int64_t id, Error error) {
  log_event(LogLevel::Error, kUpkeepTarget, "removing a folder stopped",
            {{"folder", std::to_string(id)}, {"error", name_full_disk(std::move(error), job.index_path).text()}});
  return RemovalEnd::Stopped;
}

}  // namespace

RemovalEnd remove_folder_from_index(UpkeepJobContext& job, int64_t folder_id) {
  const auto started = Clock::now();
  auto removed = db::removed_folders(job.conn);
  if (!removed) return stopped(job, folder_id, removed.error());
  std::optional<std::string> path;
  for (const auto& f : *removed)
    if (f.id == folder_id) path = f.path;

  bool paused = false;
  auto progress = delete_photos_then_folder(job, folder_id, paused);
  if (!progress) {
    job.conn.roll_back_after_failure();
    return stopped(job, folder_id, progress.error());
  }
  if (paused) {
    log_event(LogLevel::Info, kUpkeepTarget, "folder removal paused until the next start",
              {{"folder", std::to_string(folder_id)}, {"deleted", std::to_string(progress->deleted)}});
    return RemovalEnd::Paused;
  }
  if (!progress->row_deleted) {
    log_event(LogLevel::Info, kUpkeepTarget, "the folder was added back before its removal finished",
              {{"folder", std::to_string(folder_id)}, {"deleted", std::to_string(progress->deleted)}});
    unhide(job.upkeep, folder_id);
    publish_library_state(job.conn, job.out, job.upkeep);
    return RemovalEnd::AddedBack;
  }
  auto swept = after_folder_deleted(job, folder_id, path, progress->deleted, started);
  if (!swept) return stopped(job, folder_id, swept.error());
  measure_thumbnail_cache(job.upkeep, job.cache);
  unhide(job.upkeep, folder_id);
  if (swept->later > 0) job.sweep_at = Clock::now() + kSweepAgain;
  publish_library_state(job.conn, job.out, job.upkeep);
  if (!job.freeing) job.freeing = begin_freeing(job, "folder removed");
  else add_to_freeing(job);
  return RemovalEnd::Removed;
}

bool paths_overlap_any(const std::vector<std::string>& paths, std::string_view path) {
  // Empty components (from a trailing or doubled "/") do not count.
  const auto components = [](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& part : std::filesystem::path(text))
      if (!part.empty()) out.push_back(part.native());
    return out;
  };
  const auto given = components(path);
  for (const auto& listed : paths) {
    const auto other = components(listed);
    const size_t shared = std::min(given.size(), other.size());
    if (std::equal(given.begin(), given.begin() + shared, other.begin())) return true;
  }
  return false;
}

}  // namespace morvel::agent
