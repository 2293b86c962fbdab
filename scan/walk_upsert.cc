// Writing one batch of the walk. A batch's unchanged rows are found and
// stamped by one statement, so a re-walk of an unchanged library costs one
// statement per 500 files; every other outcome (changed, moved, new) is
// looked up and written file by file, in the batch's order.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <unordered_set>

#include "core/utf8.h"
#include "scan/walk.h"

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

int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

class BatchWriter {
 public:
  BatchWriter(db::Connection& conn, int64_t folder_id, int64_t walk_gen, Report& report)
      : conn_(conn), folder_id_(folder_id), walk_gen_(walk_gen), report_(report) {}

  Result<void> write(const std::vector<FileFacts>& batch) {
    std::vector<std::string> paths;
    paths.reserve(batch.size());
    for (const FileFacts& f : batch) paths.push_back(utf8_lossy(f.path.native()));
    MORVEL_TRY(auto unchanged, stamp_unchanged(batch, paths));
    if (unchanged.size() == batch.size()) return {};
    MORVEL_TRY_VOID(prepare());
    for (size_t i = 0; i < batch.size(); ++i)
      if (!unchanged.contains(paths[i])) MORVEL_TRY_VOID(write_one(batch[i], paths[i]));
    return {};
  }

 private:
  // Stamps, in one statement, every row whose path, size and time match a
  // file of the batch: the unchanged files, nearly all of them on a
  // re-walk. Gives their paths.
  Result<std::unordered_set<std::string>> stamp_unchanged(const std::vector<FileFacts>& batch,
                                                          const std::vector<std::string>& paths) {
    std::string sql = "UPDATE photo SET last_walk = ?1 FROM (VALUES ";
    for (size_t i = 0; i < batch.size(); ++i) {
      const size_t p = 2 + i * 3;
      sql += (i ? ", (?" : "(?") + std::to_string(p) + ", ?" + std::to_string(p + 1) + ", ?" + std::to_string(p + 2) + ")";
    }
    sql += ") AS file WHERE photo.path = file.column1 AND photo.size_bytes = file.column2 "
           "AND photo.mtime_ns = file.column3 RETURNING photo.path";
    MORVEL_TRY(auto stmt, conn_.prepare(sql));
    stmt.bind(1, walk_gen_);
    for (size_t i = 0; i < batch.size(); ++i) {
      const int p = static_cast<int>(2 + i * 3);
      stmt.bind(p, paths[i]).bind(p + 1, batch[i].size_bytes).bind(p + 2, batch[i].mtime_ns);
    }
    std::unordered_set<std::string> unchanged;
    for (;;) {
      MORVEL_TRY(bool row, stmt.step());
      if (!row) break;
      if (unchanged.insert(stmt.column_text(0)).second) ++report_.unchanged;
    }
    return unchanged;
  }

  Result<void> prepare() {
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
                                      "first_seen_at, last_walk) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                                      "RETURNING id"));
    return {};
  }

  static Result<void> run(db::Statement& stmt) {
    auto ran = stmt.run();
    MORVEL_TRY_VOID(stmt.reset());
    return ran;
  }

  Result<void> clear_failures(int64_t id) {
    clear_failures_.bind(1, id);
    return run(clear_failures_);
  }

  // One file that is not unchanged, looked up as the files before it left
  // the index.
  Result<void> write_one(const FileFacts& f, const std::string& path) {
    by_path_.bind(1, path);
    MORVEL_TRY(bool known, by_path_.step());
    if (known) {
      const KnownRow row{by_path_.column_int64(0), by_path_.column_int64(1), by_path_.column_int64(2)};
      MORVEL_TRY_VOID(by_path_.reset());
      if (row.size_bytes == f.size_bytes && row.mtime_ns == f.mtime_ns) {
        // Made so by a file earlier in this batch.
        stamp_.bind(1, row.id).bind(2, walk_gen_);
        MORVEL_TRY_VOID(run(stamp_));
        ++report_.unchanged;
        return {};
      }
      changed_in_place_.bind(1, row.id).bind(2, f.size_bytes).bind(3, f.mtime_ns).bind(4, f.dev).bind(5, f.ino);
      changed_in_place_.bind(6, walk_gen_);
      MORVEL_TRY_VOID(run(changed_in_place_));
      MORVEL_TRY_VOID(clear_failures(row.id));
      ++report_.modified;
      return {};
    }
    MORVEL_TRY_VOID(by_path_.reset());

    by_identity_.bind(1, f.dev).bind(2, f.ino);
    MORVEL_TRY(bool found, by_identity_.step());
    if (!found) {
      MORVEL_TRY_VOID(by_identity_.reset());
      return insert(f, path);
    }
    const KnownRow row{by_identity_.column_int64(0), by_identity_.column_int64(2), by_identity_.column_int64(3)};
    const std::string old_path = by_identity_.column_text(1);
    MORVEL_TRY_VOID(by_identity_.reset());

    // The same file still under its old path as well: a hard link, or the
    // same folder reached twice. It gets a row of its own.
    struct stat st {};
    if (::lstat(old_path.c_str(), &st) == 0 && static_cast<int64_t>(st.st_dev) == f.dev &&
        static_cast<int64_t>(st.st_ino) == f.ino)
      return insert(f, path);

    if (row.size_bytes == f.size_bytes && row.mtime_ns == f.mtime_ns) {
      moved_.bind(1, row.id).bind(2, path).bind(3, f.name).bind(4, f.ext).bind(5, walk_gen_).bind(6, folder_id_);
      MORVEL_TRY_VOID(run(moved_));
      ++report_.moved;
    } else {
      moved_changed_.bind(1, row.id).bind(2, path).bind(3, f.name).bind(4, f.ext).bind(5, f.size_bytes);
      moved_changed_.bind(6, f.mtime_ns).bind(7, walk_gen_).bind(8, folder_id_);
      MORVEL_TRY_VOID(run(moved_changed_));
      MORVEL_TRY_VOID(clear_failures(row.id));
      ++report_.modified;
    }
    return {};
  }

  Result<void> insert(const FileFacts& f, const std::string& path) {
    insert_.bind(1, folder_id_).bind(2, path).bind(3, f.name).bind(4, f.ext).bind(5, f.size_bytes);
    insert_.bind(6, f.mtime_ns).bind(7, f.dev).bind(8, f.ino).bind(9, unix_seconds_now()).bind(10, walk_gen_);
    auto stepped = insert_.step();
    if (!stepped) {
      (void)insert_.reset();
      return fail_with(std::move(stepped.error()), "inserting " + path);
    }
    MORVEL_TRY_VOID(insert_.reset());
    ++report_.added;
    return {};
  }

  db::Connection& conn_;
  const int64_t folder_id_;
  const int64_t walk_gen_;
  Report& report_;
  db::Statement by_path_, by_identity_, stamp_, changed_in_place_, moved_, moved_changed_, clear_failures_, insert_;
};

}  // namespace

Result<void> upsert_photo(db::Connection& conn, int64_t folder_id, int64_t walk_gen, std::vector<FileFacts>& batch,
                          Report& report) {
  if (batch.empty()) return {};
  MORVEL_TRY(auto tx, db::Transaction::begin(conn, true));
  MORVEL_TRY_VOID(BatchWriter(conn, folder_id, walk_gen, report).write(batch));
  MORVEL_TRY_VOID(tx.commit());
  batch.clear();
  return {};
}

}  // namespace morvel::scan
