// Writing one batch of the walk. A batch's paths are looked up in one
// statement and its unchanged rows stamped with one more, so a re-walk of an
// unchanged library costs two statements per 500 files; every other outcome
// (changed, moved, new) is written file by file, in the batch's order.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <unordered_map>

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

std::string placeholders(size_t first, size_t count) {
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) list += ", ";
    list += "?" + std::to_string(first + i);
  }
  return list;
}

class BatchWriter {
 public:
  BatchWriter(db::Connection& conn, int64_t folder_id, int64_t walk_gen, Report& report)
      : conn_(conn), folder_id_(folder_id), walk_gen_(walk_gen), report_(report) {}

  Result<void> write(const std::vector<FileFacts>& batch) {
    std::vector<std::string> paths;
    paths.reserve(batch.size());
    for (const FileFacts& f : batch) paths.push_back(utf8_lossy(f.path.native()));
    MORVEL_TRY_VOID(look_up_paths(paths));
    MORVEL_TRY_VOID(prepare());
    for (size_t i = 0; i < batch.size(); ++i) MORVEL_TRY_VOID(write_one(batch[i], paths[i]));
    return stamp_unchanged();
  }

 private:
  // Rows whose path is one of the batch's. Kept up to date as the batch is
  // written (a move frees a path and takes another, an insert takes one),
  // so each file sees the rows the files before it left.
  Result<void> look_up_paths(const std::vector<std::string>& paths) {
    MORVEL_TRY(auto stmt, conn_.prepare("SELECT path, id, size_bytes, mtime_ns FROM photo WHERE path IN (" +
                                        placeholders(1, paths.size()) + ")"));
    for (size_t i = 0; i < paths.size(); ++i) stmt.bind(static_cast<int>(i + 1), paths[i]);
    for (;;) {
      MORVEL_TRY(bool row, stmt.step());
      if (!row) break;
      by_path_[stmt.column_text(0)] = {stmt.column_int64(1), stmt.column_int64(2), stmt.column_int64(3)};
    }
    return {};
  }

  Result<void> prepare() {
    MORVEL_TRY(by_identity_, conn_.prepare("SELECT id, path, size_bytes, mtime_ns FROM photo WHERE dev = ?1 AND ino = ?2"));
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

  Result<void> write_one(const FileFacts& f, const std::string& path) {
    if (auto known = by_path_.find(path); known != by_path_.end()) {
      KnownRow& row = known->second;
      if (row.size_bytes == f.size_bytes && row.mtime_ns == f.mtime_ns) {
        unchanged_.push_back(row.id);
        ++report_.unchanged;
        return {};
      }
      changed_in_place_.bind(1, row.id).bind(2, f.size_bytes).bind(3, f.mtime_ns).bind(4, f.dev).bind(5, f.ino);
      changed_in_place_.bind(6, walk_gen_);
      MORVEL_TRY_VOID(run(changed_in_place_));
      MORVEL_TRY_VOID(clear_failures(row.id));
      row.size_bytes = f.size_bytes;
      row.mtime_ns = f.mtime_ns;
      ++report_.modified;
      return {};
    }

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
    if (auto left = by_path_.find(old_path); left != by_path_.end() && left->second.id == row.id) by_path_.erase(left);
    by_path_[path] = {row.id, f.size_bytes, f.mtime_ns};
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
    const int64_t id = insert_.column_int64(0);
    MORVEL_TRY_VOID(insert_.reset());
    by_path_[path] = {id, f.size_bytes, f.mtime_ns};
    ++report_.added;
    return {};
  }

  Result<void> stamp_unchanged() {
    if (unchanged_.empty()) return {};
    MORVEL_TRY(auto stmt, conn_.prepare("UPDATE photo SET last_walk = ?1 WHERE id IN (" +
                                        placeholders(2, unchanged_.size()) + ")"));
    stmt.bind(1, walk_gen_);
    for (size_t i = 0; i < unchanged_.size(); ++i) stmt.bind(static_cast<int>(i + 2), unchanged_[i]);
    return stmt.run();
  }

  db::Connection& conn_;
  const int64_t folder_id_;
  const int64_t walk_gen_;
  Report& report_;
  std::unordered_map<std::string, KnownRow> by_path_;
  std::vector<int64_t> unchanged_;
  db::Statement by_identity_, changed_in_place_, moved_, moved_changed_, clear_failures_, insert_;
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
