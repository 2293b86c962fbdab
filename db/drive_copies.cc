#include "db/drive_copies.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "db/drive_rows.h"
#include "db/person_data.h"
#include "db/rows.h"
#include "db/walk_rows.h"

namespace morvel::db {

namespace {

// A photo of a drive that went, and the one found in its place.
struct Copy {
  int64_t earlier = 0;
  int64_t arrived = 0;
  bool same_bytes = false;
  // The earlier names no file system (recorded before UUIDs were kept):
  // its device, and the file system it is found to have been on.
  std::optional<int64_t> earlier_dev;
  std::optional<std::string> arrived_uuid;
  std::string path;
};

}  // namespace

Result<int64_t> adopt_copies_on_other_drives(Connection& conn) {
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  // The paths held on more than one file system are found in one pass over
  // the index of paths, which holds nothing else: the photos of a drive
  // away wait there under other UUIDs. A photo recorded before UUIDs were
  // kept is found again by its picture too: its file may have been edited
  // while it waited.
  MORVEL_TRY(auto stmt, conn.prepare("SELECT o.id, n.id, o.hash IS NOT NULL AND o.hash = n.hash, "
                                     "CASE WHEN o.fs_uuid IS NULL THEN o.dev END, n.fs_uuid, n.path "
                                     "FROM (SELECT path FROM photo GROUP BY path HAVING count(*) > 1) shared "
                                     "JOIN photo n ON n.path = shared.path JOIN photo o ON o.path = shared.path "
                                     "AND o.id < n.id AND ((o.fs_uuid != n.fs_uuid AND o.hash = n.hash) OR "
                                     "(o.fs_uuid IS NULL AND n.fs_uuid IS NOT NULL AND (o.hash = n.hash OR "
                                     "o.picture_hash = n.picture_hash))) WHERE NOT " + carries_own_data("n.id") +
                                     " ORDER BY n.id, o.id"));
  MORVEL_TRY(auto copies, collect_rows(stmt, [](const Row& r) -> Result<Copy> {
    Copy copy;
    MORVEL_TRY(copy.earlier, r.int64(0));
    MORVEL_TRY(copy.arrived, r.int64(1));
    MORVEL_TRY(int64_t same, r.int64(2));
    copy.same_bytes = same != 0;
    MORVEL_TRY(copy.earlier_dev, r.opt_int64(3));
    MORVEL_TRY(copy.arrived_uuid, r.opt_text(4));
    MORVEL_TRY(copy.path, r.text(5));
    return copy;
  }));
  int64_t adopted = 0;
  std::set<int64_t> settled;  // each photo takes part once a round
  for (const Copy& copy : copies) {
    if (settled.contains(copy.arrived) || settled.contains(copy.earlier)) continue;
    settled.insert({copy.arrived, copy.earlier});
    const bool before_uuids = copy.arrived_uuid && copy.earlier_dev;
    // The same content: what was learnt of it stays.
    MORVEL_TRY_VOID(take_file_of(conn, copy.earlier, copy.arrived, !copy.same_bytes));
    ++adopted;
    // The rows recorded beside one before UUIDs were kept lay on its drive.
    if (before_uuids) {
      const std::string folder = copy.path.substr(0, copy.path.rfind('/'));
      MORVEL_TRY_VOID(place_rows_on_file_system(conn, *copy.earlier_dev, folder, *copy.arrived_uuid));
    }
  }
  MORVEL_TRY_VOID(tx.commit());
  return adopted;
}

}  // namespace morvel::db
