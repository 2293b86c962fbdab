#include "db/drive_copies.h"

#include <set>
#include <utility>

#include "db/person_data.h"
#include "db/rows.h"
#include "db/walk_rows.h"

namespace morvel::db {

Result<int64_t> adopt_copies_on_other_drives(Connection& conn) {
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  // The paths held on more than one file system are found in one pass over
  // the index of paths, which holds nothing else: the photos of a drive
  // away wait there under other UUIDs.
  MORVEL_TRY(auto stmt, conn.prepare("SELECT o.id, n.id FROM (SELECT path FROM photo GROUP BY path "
                                     "HAVING count(*) > 1) shared JOIN photo n ON n.path = shared.path "
                                     "JOIN photo o ON o.path = shared.path AND o.id < n.id AND o.hash = n.hash "
                                     "AND o.fs_uuid != n.fs_uuid WHERE NOT " + carries_own_data("n.id") +
                                     " ORDER BY n.id, o.id"));
  MORVEL_TRY(auto copies, collect_rows(stmt, [](const Row& r) -> Result<std::pair<int64_t, int64_t>> {
    MORVEL_TRY(int64_t earlier, r.int64(0));
    MORVEL_TRY(int64_t arrived, r.int64(1));
    return std::pair{earlier, arrived};
  }));
  int64_t adopted = 0;
  std::set<int64_t> settled;  // each photo takes part once a round
  for (const auto& [earlier, arrived] : copies) {
    if (settled.contains(arrived) || settled.contains(earlier)) continue;
    settled.insert({arrived, earlier});
    // The same content: what was learnt of it stays.
    MORVEL_TRY_VOID(take_file_of(conn, earlier, arrived, false));
    ++adopted;
  }
  MORVEL_TRY_VOID(tx.commit());
  return adopted;
}

}  // namespace morvel::db
