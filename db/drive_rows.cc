#include "db/drive_rows.h"

#include "db/rows.h"
#include "db/walk_rows.h"

namespace morvel::db {
namespace {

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

Result<std::vector<UnseenOnDevice>> unseen_by_device(Connection& conn, const UnseenRows& rows) {
  MORVEL_TRY(auto stmt,
             conn.prepare("SELECT dev, min(path), max(path) FROM photo WHERE " + unseen_where(rows) + " GROUP BY dev"));
  bind_unseen(stmt, rows);
  return collect_rows(stmt, [](const Row& r) -> Result<UnseenOnDevice> {
    MORVEL_TRY(std::optional<int64_t> dev, r.opt_int64(0));
    MORVEL_TRY(std::string first, r.text(1));
    MORVEL_TRY(std::string last, r.text(2));
    return UnseenOnDevice{dev.value_or(0), std::move(first), std::move(last)};
  });
}

Result<int64_t> keep_unseen_on_device(Connection& conn, const UnseenRows& rows, int64_t dev) {
  // ?6: the scoped statement numbers its parameters up to ?5.
  MORVEL_TRY(auto stmt,
             conn.prepare("UPDATE photo SET last_walk = ?2 WHERE " + unseen_where(rows) + " AND dev IS ?6"));
  bind_unseen(stmt, rows);
  stmt.bind(6, dev);
  MORVEL_TRY_VOID(stmt.run());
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
