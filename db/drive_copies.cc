#include "db/drive_copies.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/person_data.h"
#include "db/photo_hold.h"
#include "db/rows.h"

namespace morvel::db {
namespace {

// An earlier photo and the file of the photo that arrived at its path.
struct Copy {
  int64_t earlier = 0;
  int64_t arrived = 0;
  int64_t folder_id = 0, size_bytes = 0, mtime_ns = 0, last_walk = 0;
  std::optional<int64_t> dev, ino, born_ns;
  std::string fs_uuid;
};

}  // namespace

Result<int64_t> adopt_copies_on_other_drives(Connection& conn, int64_t now) {
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  // Only photos that arrived lately are looked at, by their path: the
  // photos of a drive away wait at the same paths, under other UUIDs.
  MORVEL_TRY(auto stmt, conn.prepare("SELECT o.id, n.id, n.folder_id, n.size_bytes, n.mtime_ns, n.last_walk, n.dev, "
                                     "n.ino, n.born_ns, n.fs_uuid FROM photo n JOIN photo o ON o.path = n.path "
                                     "AND o.id < n.id AND o.hash = n.hash AND o.fs_uuid != n.fs_uuid "
                                     "WHERE n.first_seen_at >= ?1 AND n.hash IS NOT NULL AND n.fs_uuid IS NOT NULL "
                                     "AND NOT " + carries_own_data("n.id") + " ORDER BY n.id, o.id"));
  stmt.bind(1, now - kHoldSeconds);
  MORVEL_TRY(auto copies, collect_rows(stmt, [](const Row& r) -> Result<Copy> {
    Copy c;
    MORVEL_TRY(c.earlier, r.int64(0));
    MORVEL_TRY(c.arrived, r.int64(1));
    MORVEL_TRY(c.folder_id, r.int64(2));
    MORVEL_TRY(c.size_bytes, r.int64(3));
    MORVEL_TRY(c.mtime_ns, r.int64(4));
    MORVEL_TRY(c.last_walk, r.int64(5));
    MORVEL_TRY(c.dev, r.opt_int64(6));
    MORVEL_TRY(c.ino, r.opt_int64(7));
    MORVEL_TRY(c.born_ns, r.opt_int64(8));
    MORVEL_TRY(c.fs_uuid, r.text(9));
    return c;
  }));
  int64_t adopted = 0;
  std::set<int64_t> settled;  // each photo takes part once a round
  for (const Copy& c : copies) {
    if (settled.contains(c.arrived) || settled.contains(c.earlier)) continue;
    settled.insert({c.arrived, c.earlier});
    // The arrived row goes first: the earlier one takes its file system,
    // and a path is unique on each.
    const SqlValue gone[] = {c.arrived};
    MORVEL_TRY_VOID(conn.execute("DELETE FROM photo WHERE id = ?1", gone));
    const SqlValue file[] = {c.earlier,
                             c.folder_id,
                             c.size_bytes,
                             c.mtime_ns,
                             c.last_walk,
                             c.dev ? SqlValue(*c.dev) : SqlValue(),
                             c.ino ? SqlValue(*c.ino) : SqlValue(),
                             c.born_ns ? SqlValue(*c.born_ns) : SqlValue(),
                             c.fs_uuid};
    MORVEL_TRY_VOID(conn.execute("UPDATE photo SET folder_id = ?2, size_bytes = ?3, mtime_ns = ?4, last_walk = ?5, "
                                 "dev = ?6, ino = ?7, born_ns = ?8, fs_uuid = ?9 WHERE id = ?1",
                                 file));
    ++adopted;
  }
  MORVEL_TRY_VOID(tx.commit());
  return adopted;
}

}  // namespace morvel::db
