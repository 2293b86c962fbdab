/*
 * Row-level steps a folder walk takes on the photo table beyond stamping what it saw: path ranges
 * below a folder, reading a set-aside path back, moving one row's file facts onto another,
 * retiring set-aside rows the walk did not find, stamping rows under a folder it could not read,
 * and checking which device a folder's photos lie on. Each step runs its statements on the
 * caller's connection. The set-aside retirement hands its condition and values to retire_photos.
 */
#include "db/walk_rows.h"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "db/photo_hold.h"
#include "db/rows.h"

namespace morvel::db {

// '0' follows '/' in ASCII, so "/a/b" gives the range "/a/b/" up to but not including "/a/b0",
// which holds "/a/b/c" and leaves out "/a/b-2".
PathsBelow paths_below(std::string_view folder) {
  return {std::string(folder) + "/", std::string(folder) + "0"};
}

// The values come in the order of ?1 to ?5 in kUnstampedAtOrBelow; the range is taken from `path`
// before `path` is moved into the array.
std::array<SqlValue, 5> unstamped_at_or_below(int64_t folder_id, int64_t generation, std::string path) {
  PathsBelow below = paths_below(path);
  return {folder_id, generation, std::move(path), std::move(below.from), std::move(below.to)};
}

std::optional<std::string_view> set_aside_from(std::string_view path) {
  if (!path.starts_with(kSetAsidePrefix)) return std::nullopt;
  path.remove_prefix(kSetAsidePrefix.size());
  const size_t digits = path.find_first_not_of("0123456789");
  // At least one digit must follow the prefix, then a '/': "set-aside:42/home/x.jpg" gives
  // "/home/x.jpg", while "set-aside:/x" or "set-aside:42" give nothing.
  if (digits == 0 || digits == std::string_view::npos || path[digits] != '/') return std::nullopt;
  return path.substr(digits);
}

// The DELETE's RETURNING list is in the same order as ?1 to ?11 of the UPDATE below, so the
// giver's values bind straight through, with the keeper's id pushed last as ?12.
Result<void> take_file_of(Connection& conn, int64_t keeper, int64_t giver, bool read_again) {
  MORVEL_TRY(auto gone, conn.prepare("DELETE FROM photo WHERE id = ?1 RETURNING path, name, ext, folder_id, size_bytes, "
                                     "mtime_ns, dev, ino, born_ns, last_walk, fs_uuid"));
  gone.bind(1, giver);
  MORVEL_TRY(auto file, first_row(gone, [](const Row& r) -> Result<std::vector<SqlValue>> {
    std::vector<SqlValue> values;
    for (int col = 0; col < r.count(); ++col) {
      switch (r.type(col)) {
        case SQLITE_INTEGER: {
          MORVEL_TRY(int64_t v, r.int64(col));
          values.emplace_back(v);
          break;
        }
        case SQLITE_TEXT: {
          MORVEL_TRY(std::string v, r.text(col));
          values.emplace_back(std::move(v));
          break;
        }
        default: values.emplace_back();  // NULL: the stored columns hold nothing else
      }
    }
    return values;
  }));
  // The delete statement is reset before the UPDATE runs on the same connection.
  MORVEL_TRY_VOID(gone.reset());
  // No row came back, so no photo has the giver's id and nothing was changed.
  if (!file) return fail("no photo " + std::to_string(giver) + " to take the file of");
  file->push_back(keeper);
  MORVEL_TRY_VOID(conn.execute("UPDATE photo SET path = ?1, name = ?2, ext = ?3, folder_id = ?4, size_bytes = ?5, "
                               "mtime_ns = ?6, dev = ?7, ino = ?8, born_ns = ?9, last_walk = ?10, fs_uuid = ?11" +
                                   (read_again ? ", " + std::string(kContentReset) : std::string()) +
                                   " WHERE id = ?12",
                               *file));
  if (!read_again) return {};
  // Recorded failures are cleared only with `read_again`, alongside the reset content columns.
  const SqlValue failed[] = {keeper};
  return conn.execute("DELETE FROM scan_error WHERE photo_id = ?1", failed);
}

Result<int64_t> retire_set_aside_photos(Connection& conn, int64_t folder_id, int64_t generation, int64_t now) {
  // Every set-aside path sorts between the prefix and the prefix with its
  // last character raised by one. Looked up by path alone, for the reason
  // kUnstampedAtOrBelow gives.
  std::string beyond(kSetAsidePrefix);
  // The prefix's last character, ':', becomes ';', so every path that starts with the prefix sorts
  // inside the range.
  ++beyond.back();
  const SqlValue params[] = {folder_id, generation, std::string(kSetAsidePrefix), beyond};
  return retire_photos(conn, {"+folder_id = ?1 AND +last_walk < ?2 AND path >= ?3 AND path < ?4", params}, generation,
                       now);
}

Result<int64_t> keep_unread_photos(Connection& conn, int64_t folder_id, const std::filesystem::path& path,
                                   int64_t generation) {
  // The path is turned into UTF-8 with utf8_lossy before it is compared with stored paths.
  const auto params = unstamped_at_or_below(folder_id, generation, utf8_lossy(path.native()));
  MORVEL_TRY_VOID(conn.execute("UPDATE photo SET last_walk = ?2 WHERE " + std::string(kUnstampedAtOrBelow), params));
  return conn.changes();
}

Result<bool> photos_all_on_other_devices(Connection& conn, int64_t folder_id, int64_t dev) {
  const SqlValue params[] = {folder_id, dev};
  MORVEL_TRY(auto answer, conn.query_int64("SELECT EXISTS (SELECT 1 FROM photo WHERE folder_id = ?1) "
                                           "AND NOT EXISTS (SELECT 1 FROM photo WHERE folder_id = ?1 AND dev = ?2)",
                                           params));
  // A missing answer counts as false.
  return answer.value_or(0) != 0;
}

}  // namespace morvel::db
