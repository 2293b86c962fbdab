// Writing one batch of the walk. Each file is first tried as unchanged: one
// prepared update stamps its row when path, size and time all match, which
// is nearly every file of a re-walk. The rest (changed, moved, new) are
// looked up and written one by one, in the batch's order. The statements
// are prepared once per folder's walk.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "db/lib.h"
#include "db/rows.h"
#include "scan/walk_writer.h"
#include "scan/write_step.h"

namespace morvel::scan {
namespace {

// Everything learnt from a file's content, emptied when the content changed,
// which queues the photo again for every pass.
constexpr std::string_view kReset =
    "hash = NULL, hashed_at = NULL, captured_at = NULL, captured_offset_min = NULL, captured_source = NULL, "
    "width = NULL, height = NULL, orientation = NULL, camera_make = NULL, camera_model = NULL, gps_lat = NULL, "
    "gps_lon = NULL, metadata_at = NULL, thumbed_at = NULL, coloured_at = NULL, indexed_at = NULL, "
    "texted_at = NULL, faced_at = NULL, embedded_at = NULL";

struct KnownRow {
  int64_t id = 0;
  int64_t size_bytes = 0;
  int64_t mtime_ns = 0;
};

}  // namespace

Result<void> WalkWriter::upsert(std::vector<FileFacts>& batch, Report& report) {
  if (batch.empty()) return {};
  report_ = &report;
  MORVEL_TRY(auto tx, db::Transaction::begin(conn_, true));
  std::vector<std::string> paths;
  paths.reserve(batch.size());
  for (const FileFacts& f : batch) paths.push_back(utf8_lossy(f.path.native()));
  MORVEL_TRY(auto unchanged, stamp_unchanged(batch, paths));
  for (size_t i = 0; i < batch.size(); ++i) {
    if (unchanged[i]) continue;
    MORVEL_TRY_VOID(prepare());
    MORVEL_TRY_VOID(write_one(batch[i], paths[i]));
  }
  MORVEL_TRY_VOID(tx.commit());
  batch.clear();
  return {};
}

// Stamps every row whose path, size and time match a file of the batch:
// the unchanged files. Tells which they were.
Result<std::vector<bool>> WalkWriter::stamp_unchanged(const std::vector<FileFacts>& batch,
                                                      const std::vector<std::string>& paths) {
  if (!stamp_prepared_) {
    MORVEL_TRY(stamp_same_, conn_.prepare("UPDATE photo SET last_walk = ?1 WHERE path = ?2 AND size_bytes = ?3 "
                                          "AND mtime_ns = ?4"));
    stamp_prepared_ = true;
  }
  std::vector<bool> unchanged(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    stamp_same_.bind(1, walk_gen_).bind(2, paths[i]).bind(3, batch[i].size_bytes).bind(4, batch[i].mtime_ns);
    MORVEL_TRY_VOID(run_and_reset(stamp_same_));
    if (conn_.changes() > 0) {
      unchanged[i] = true;
      ++report_->unchanged;
    }
  }
  return unchanged;
}

Result<void> WalkWriter::prepare() {
  if (prepared_) return {};
  MORVEL_TRY(by_path_, conn_.prepare("SELECT id, size_bytes, mtime_ns FROM photo WHERE path = ?1"));
  MORVEL_TRY(by_identity_, conn_.prepare("SELECT id, path, size_bytes, mtime_ns FROM photo WHERE dev = ?1 AND ino = ?2"));
  MORVEL_TRY(stamp_, conn_.prepare("UPDATE photo SET last_walk = ?2 WHERE id = ?1"));
  MORVEL_TRY(changed_in_place_, conn_.prepare("UPDATE photo SET size_bytes = ?2, mtime_ns = ?3, dev = ?4, ino = ?5, "
                                              "last_walk = ?6, " + std::string(kReset) + " WHERE id = ?1"));
  // A move also takes the row to the folder being walked: a file moved
  // between library folders keeps its row, tags and memories, and the
  // folder it left does not retire it.
  MORVEL_TRY(moved_, conn_.prepare("UPDATE photo SET path = ?2, name = ?3, ext = ?4, last_walk = ?5, folder_id = ?6 "
                                   "WHERE id = ?1"));
  MORVEL_TRY(moved_changed_, conn_.prepare("UPDATE photo SET path = ?2, name = ?3, ext = ?4, size_bytes = ?5, "
                                           "mtime_ns = ?6, last_walk = ?7, folder_id = ?8, " + std::string(kReset) +
                                           " WHERE id = ?1"));
  MORVEL_TRY(clear_failures_, conn_.prepare("DELETE FROM scan_error WHERE photo_id = ?1"));
  MORVEL_TRY(insert_, conn_.prepare("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, dev, ino, "
                                    "first_seen_at, last_walk) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  prepared_ = true;
  return {};
}

Result<void> WalkWriter::clear_failures(int64_t id) {
  clear_failures_.bind(1, id);
  return run_and_reset(clear_failures_);
}

// One file that is not unchanged, looked up as the files before it left the
// index.
Result<void> WalkWriter::write_one(const FileFacts& f, const std::string& path) {
  by_path_.bind(1, path);
  MORVEL_TRY(auto known, db::first_row(by_path_, [](const db::Row& r) -> Result<KnownRow> {
    KnownRow row;
    MORVEL_TRY(row.id, r.int64(0));
    MORVEL_TRY(row.size_bytes, r.int64(1));
    MORVEL_TRY(row.mtime_ns, r.int64(2));
    return row;
  }));
  if (known) {
    const KnownRow row = *known;
    MORVEL_TRY_VOID(by_path_.reset());
    if (row.size_bytes == f.size_bytes && row.mtime_ns == f.mtime_ns) {
      // Made so by a file earlier in this batch.
      stamp_.bind(1, row.id).bind(2, walk_gen_);
      MORVEL_TRY_VOID(run_and_reset(stamp_));
      ++report_->unchanged;
      return {};
    }
    changed_in_place_.bind(1, row.id).bind(2, f.size_bytes).bind(3, f.mtime_ns).bind(4, f.dev).bind(5, f.ino);
    changed_in_place_.bind(6, walk_gen_);
    MORVEL_TRY_VOID(run_and_reset(changed_in_place_));
    MORVEL_TRY_VOID(clear_failures(row.id));
    ++report_->modified;
    return {};
  }
  MORVEL_TRY_VOID(by_path_.reset());

  by_identity_.bind(1, f.dev).bind(2, f.ino);
  struct Moved {
    KnownRow row;
    std::string old_path;
  };
  MORVEL_TRY(auto found, db::first_row(by_identity_, [](const db::Row& r) -> Result<Moved> {
    Moved m;
    MORVEL_TRY(m.row.id, r.int64(0));
    MORVEL_TRY(m.old_path, r.text(1));
    MORVEL_TRY(m.row.size_bytes, r.int64(2));
    MORVEL_TRY(m.row.mtime_ns, r.int64(3));
    return m;
  }));
  if (!found) {
    MORVEL_TRY_VOID(by_identity_.reset());
    return insert(f, path);
  }
  const KnownRow row = found->row;
  const std::string old_path = found->old_path;
  MORVEL_TRY_VOID(by_identity_.reset());

  // The same file still under its old path as well: a hard link, or the
  // same folder reached twice. It gets a row of its own.
  struct stat st {};
  if (::lstat(old_path.c_str(), &st) == 0 && static_cast<int64_t>(st.st_dev) == f.dev &&
      static_cast<int64_t>(st.st_ino) == f.ino)
    return insert(f, path);

  if (row.size_bytes == f.size_bytes && row.mtime_ns == f.mtime_ns) {
    moved_.bind(1, row.id).bind(2, path).bind(3, f.name).bind(4, f.ext).bind(5, walk_gen_).bind(6, folder_id_);
    MORVEL_TRY_VOID(run_and_reset(moved_));
    ++report_->moved;
  } else {
    moved_changed_.bind(1, row.id).bind(2, path).bind(3, f.name).bind(4, f.ext).bind(5, f.size_bytes);
    moved_changed_.bind(6, f.mtime_ns).bind(7, walk_gen_).bind(8, folder_id_);
    MORVEL_TRY_VOID(run_and_reset(moved_changed_));
    MORVEL_TRY_VOID(clear_failures(row.id));
    ++report_->modified;
  }
  return {};
}

Result<void> WalkWriter::insert(const FileFacts& f, const std::string& path) {
  insert_.bind(1, folder_id_).bind(2, path).bind(3, f.name).bind(4, f.ext).bind(5, f.size_bytes);
  insert_.bind(6, f.mtime_ns).bind(7, f.dev).bind(8, f.ino).bind(9, db::unix_now()).bind(10, walk_gen_);
  auto inserted = run_and_reset(insert_);
  if (!inserted) return fail_with(std::move(inserted.error()), "inserting " + path);
  ++report_->added;
  return {};
}

Result<void> upsert_photo(db::Connection& conn, int64_t folder_id, int64_t walk_gen, std::vector<FileFacts>& batch,
                          Report& report) {
  return WalkWriter(conn, folder_id, walk_gen).upsert(batch, report);
}

}  // namespace morvel::scan
