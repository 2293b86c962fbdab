#include "db/walk_rows.h"

#include "core/utf8.h"
#include "db/photo_hold.h"

namespace morvel::db {

// The statements below look rows up by their path alone: "+" keeps the
// folder and walk stamp from steering SQLite to the index on them, which
// holds every unstamped row of the folder (during a walk, nearly all).

PathsBelow paths_below(std::string_view folder) {
  return {std::string(folder) + "/", std::string(folder) + "0"};
}

std::optional<std::string_view> set_aside_from(std::string_view path) {
  if (!path.starts_with(kSetAsidePrefix)) return std::nullopt;
  path.remove_prefix(kSetAsidePrefix.size());
  const size_t digits = path.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || path[digits] != '/') return std::nullopt;
  return path.substr(digits);
}

Result<int64_t> retire_set_aside_photos(Connection& conn, int64_t folder_id, int64_t generation) {
  // Every set-aside path sorts between the prefix and the prefix with its
  // last character raised by one.
  std::string beyond(kSetAsidePrefix);
  ++beyond.back();
  const SqlValue params[] = {folder_id, generation, std::string(kSetAsidePrefix), beyond};
  return retire_photos(conn, {"+folder_id = ?1 AND +last_walk < ?2 AND path >= ?3 AND path < ?4", params}, generation);
}

Result<int64_t> keep_unread_photos(Connection& conn, int64_t folder_id, const std::filesystem::path& path,
                                   int64_t generation) {
  const std::string text = utf8_lossy(path.native());
  const PathsBelow below = paths_below(text);
  MORVEL_TRY(auto stmt, conn.prepare("UPDATE photo SET last_walk = ?2 WHERE +folder_id = ?1 AND +last_walk < ?2 "
                                     "AND (path = ?3 OR (path >= ?4 AND path < ?5))"));
  stmt.bind(1, folder_id).bind(2, generation).bind(3, std::string_view(text));
  stmt.bind(4, std::string_view(below.from)).bind(5, std::string_view(below.to));
  MORVEL_TRY_VOID(stmt.run());
  return conn.changes();
}

Result<bool> photos_all_on_other_devices(Connection& conn, int64_t folder_id, int64_t dev) {
  const SqlValue params[] = {folder_id, dev};
  MORVEL_TRY(auto answer, conn.query_int64("SELECT EXISTS (SELECT 1 FROM photo WHERE folder_id = ?1) "
                                           "AND NOT EXISTS (SELECT 1 FROM photo WHERE folder_id = ?1 AND dev = ?2)",
                                           params));
  return answer.value_or(0) != 0;
}

}  // namespace morvel::db
