#include "db/walk_rows.h"

#include "core/utf8.h"
#include "db/photo_hold.h"

namespace morvel::db {

PathsBelow paths_below(std::string_view folder) {
  return {std::string(folder) + "/", std::string(folder) + "0"};
}

std::array<SqlValue, 5> unstamped_at_or_below(int64_t folder_id, int64_t generation, std::string path) {
  PathsBelow below = paths_below(path);
  return {folder_id, generation, std::move(path), std::move(below.from), std::move(below.to)};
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
  // last character raised by one. Looked up by path alone, for the reason
  // kUnstampedAtOrBelow gives.
  std::string beyond(kSetAsidePrefix);
  ++beyond.back();
  const SqlValue params[] = {folder_id, generation, std::string(kSetAsidePrefix), beyond};
  return retire_photos(conn, {"+folder_id = ?1 AND +last_walk < ?2 AND path >= ?3 AND path < ?4", params}, generation);
}

Result<int64_t> keep_unread_photos(Connection& conn, int64_t folder_id, const std::filesystem::path& path,
                                   int64_t generation) {
  const auto params = unstamped_at_or_below(folder_id, generation, utf8_lossy(path.native()));
  MORVEL_TRY_VOID(conn.execute("UPDATE photo SET last_walk = ?2 WHERE " + std::string(kUnstampedAtOrBelow), params));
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
