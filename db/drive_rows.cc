#include "db/drive_rows.h"

#include "db/rows.h"
#include "db/walk_rows.h"

namespace morvel::db {
namespace {

// The folder a stored path lies in, with its final "/": the path with the
// characters after its last "/" trimmed off (none of them is a "/").
constexpr std::string_view kParentOfPath = "rtrim(path, replace(path, '/', ''))";

// Rows under a scope are looked up by their path alone (db/walk_rows.h); a
// whole folder's unseen rows by the index on folder and walk stamp. Stored
// paths are absolute: "/" up to "0", the character after it, holds them
// all and no set-aside row.
std::string unseen_where(const UnseenRows& rows) {
  return rows.scope ? std::string(kUnstampedAtOrBelow)
                    : "folder_id = ?1 AND last_walk < ?2 AND +path >= '/' AND +path < '0'";
}

void bind_unseen(Statement& stmt, const UnseenRows& rows) {
  if (rows.scope) stmt.bind_all(unstamped_at_or_below(rows.folder_id, rows.generation, *rows.scope));
  else stmt.bind(1, rows.folder_id).bind(2, rows.generation);
}

}  // namespace

Result<std::vector<UnseenInFolder>> unseen_by_folder(Connection& conn, const UnseenRows& rows) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT dev, fs_uuid, " + std::string(kParentOfPath) +
                                     " AS parent FROM photo WHERE " + unseen_where(rows) +
                                     " GROUP BY dev, fs_uuid, parent"));
  bind_unseen(stmt, rows);
  return collect_rows(stmt, [](const Row& r) -> Result<UnseenInFolder> {
    MORVEL_TRY(std::optional<int64_t> dev, r.opt_int64(0));
    MORVEL_TRY(std::optional<std::string> fs_uuid, r.opt_text(1));
    MORVEL_TRY(std::string parent, r.text(2));
    parent.pop_back();  // the final "/" ("" for the root, as paths_below takes it)
    return UnseenInFolder{dev.value_or(0), std::move(fs_uuid), std::move(parent)};
  });
}

namespace {

// The statement that picks the unseen rows of the group, its parameters
// bound, after `head` ("UPDATE photo SET ..." or "SELECT ... FROM photo").
Result<Statement> in_unseen_group(Connection& conn, std::string_view head, const UnseenRows& rows,
                                  const UnseenInFolder& group) {
  // Looked up by path below the narrower of the walk's scope and the group's
  // folder: a scope that is one file lies inside the folder; any other scope
  // holds the folder.
  UnseenRows within = rows;
  const PathsBelow in_folder = paths_below(group.folder);
  if (!rows.scope || !rows.scope->starts_with(in_folder.from)) within.scope = group.folder;
  // ?6 to ?8: the scoped statement numbers its parameters up to ?5.
  MORVEL_TRY(auto stmt, conn.prepare(std::string(head) + " WHERE " + unseen_where(within) + " AND dev IS ?6 AND " +
                                     std::string(kParentOfPath) + " = ?7 AND fs_uuid IS ?8"));
  bind_unseen(stmt, within);
  stmt.bind(6, group.dev).bind(7, in_folder.from).bind(8, group.fs_uuid);
  return stmt;
}

Result<PhotoAt> photo_at(const Row& r) {
  PhotoAt photo;
  MORVEL_TRY(photo.id, r.int64(0));
  MORVEL_TRY(photo.path, r.text(1));
  return photo;
}

}  // namespace

Result<int64_t> keep_unseen_in_folder(Connection& conn, const UnseenRows& rows, const UnseenInFolder& group) {
  MORVEL_TRY(auto stmt, in_unseen_group(conn, "UPDATE photo SET last_walk = ?2", rows, group));
  MORVEL_TRY_VOID(stmt.run());
  return conn.changes();
}

Result<std::vector<PhotoAt>> unseen_in_folder(Connection& conn, const UnseenRows& rows, const UnseenInFolder& group) {
  MORVEL_TRY(auto stmt, in_unseen_group(conn, "SELECT id, path FROM photo", rows, group));
  return collect_rows(stmt, photo_at);
}

Result<int64_t> keep_photos(Connection& conn, const std::vector<int64_t>& ids, int64_t generation) {
  MORVEL_TRY(auto stmt, conn.prepare("UPDATE photo SET last_walk = ?2 WHERE id = ?1"));
  int64_t kept = 0;
  for (int64_t id : ids) {
    stmt.bind(1, id).bind(2, generation);
    MORVEL_TRY_VOID(stmt.run());
    kept += conn.changes();
    MORVEL_TRY_VOID(stmt.reset());
  }
  return kept;
}

Result<std::optional<PhotoPlace>> place_of_photo(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT dev, fs_uuid, " + std::string(kParentOfPath) +
                                     ", (SELECT f.path FROM folder f WHERE f.id = folder_id) FROM photo "
                                     "WHERE id = ?1 AND dev IS NOT NULL AND path >= '/' AND path < '0'"));
  stmt.bind(1, photo_id);
  return first_row(stmt, [](const Row& r) -> Result<PhotoPlace> {
    MORVEL_TRY(int64_t dev, r.int64(0));
    MORVEL_TRY(std::optional<std::string> fs_uuid, r.opt_text(1));
    MORVEL_TRY(std::string parent, r.text(2));
    MORVEL_TRY(std::string library_folder, r.text(3));
    parent.pop_back();  // the final "/", as unseen_by_folder gives it
    return PhotoPlace{std::move(library_folder), UnseenInFolder{dev, std::move(fs_uuid), std::move(parent)}};
  });
}

Result<std::vector<PhotoAt>> photos_in_group(Connection& conn, const UnseenInFolder& group) {
  const PathsBelow below = paths_below(group.folder);
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, path FROM photo WHERE path >= ?1 AND path < ?2 AND " +
                                     std::string(kParentOfPath) + " = ?1 AND dev IS ?3 AND fs_uuid IS ?4"));
  stmt.bind(1, below.from).bind(2, below.to).bind(3, group.dev).bind(4, group.fs_uuid);
  return collect_rows(stmt, photo_at);
}

Result<std::vector<RecordedBeforeUuids>> rows_without_file_system(Connection& conn, int64_t dev,
                                                                  const std::string& folder) {
  const PathsBelow below = paths_below(folder);
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, path, size_bytes, mtime_ns, ino, born_ns FROM photo WHERE path >= ?1 "
                                     "AND path < ?2 AND " + std::string(kParentOfPath) +
                                     " = ?1 AND dev = ?3 AND fs_uuid IS NULL"));
  stmt.bind(1, below.from).bind(2, below.to).bind(3, dev);
  return collect_rows(stmt, [](const Row& r) -> Result<RecordedBeforeUuids> {
    RecordedBeforeUuids row;
    MORVEL_TRY(row.id, r.int64(0));
    MORVEL_TRY(row.path, r.text(1));
    MORVEL_TRY(row.size_bytes, r.int64(2));
    MORVEL_TRY(row.mtime_ns, r.int64(3));
    MORVEL_TRY(row.ino, r.opt_int64(4));
    MORVEL_TRY(row.born_ns, r.opt_int64(5));
    return row;
  });
}

Result<int64_t> place_rows_on_file_system(Connection& conn, int64_t dev, const std::string& folder,
                                          const std::string& fs_uuid) {
  const PathsBelow below = paths_below(folder);
  const SqlValue params[] = {below.from, below.to, dev, fs_uuid};
  MORVEL_TRY_VOID(conn.execute("UPDATE OR IGNORE photo SET fs_uuid = ?4 WHERE path >= ?1 AND path < ?2 AND " +
                                   std::string(kParentOfPath) + " = ?1 AND dev = ?3 AND fs_uuid IS NULL",
                               params));
  return conn.changes();
}

Result<bool> photos_on_device_below(Connection& conn, const std::string& dir, int64_t dev) {
  const PathsBelow below = paths_below(dir);
  const SqlValue params[] = {std::string(dir), below.from, below.to, dev};
  MORVEL_TRY(auto answer, conn.query_int64("SELECT EXISTS (SELECT 1 FROM photo WHERE "
                                           "(path = ?1 OR (path >= ?2 AND path < ?3)) AND dev = ?4)",
                                           params));
  return answer.value_or(0) != 0;
}

}  // namespace morvel::db
