#include "db/photo_hold.h"

#include <optional>
#include <string>
#include <vector>

#include "db/person_data.h"
#include "db/rows.h"
#include "db/walk_rows.h"

namespace morvel::db {
namespace {

// A retiring row that carries the person's data.
struct Carrier {
  int64_t id = 0;
  std::string path;
};

// The photo at a set-aside row's former path that its walk recorded and
// that carries none of the person's own data.
Result<std::optional<int64_t>> path_holder(Connection& conn, std::string_view path, int64_t generation) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id FROM photo p WHERE path = ?1 AND last_walk >= ?2 AND NOT " +
                                     carries_own_data("p.id")));
  stmt.bind(1, path).bind(2, generation);
  return first_row(stmt, [](const Row& r) { return r.int64(0); });
}

// Copies what the person gave the photo, and its faces when they were
// searched for, into a new hold, which names the photo's content three
// ways: its hash; its picture as last read under its name, which an edit
// of the file's metadata keeps (the hash may name content gone since,
// unseen; photos alike but for their metadata have other names); and its
// file's name, size and time, which a move to another disk keeps, for a
// file whose change was seen and not read yet (it has no hash then).
Result<void> hold(Connection& conn, int64_t photo_id, int64_t now) {
  const SqlValue made[] = {photo_id, now};
  MORVEL_TRY(auto held, conn.query_int64("INSERT INTO photo_hold (hash, picture_hash, name, size_bytes, mtime_ns, "
                                         "held_at, faced_at, data_at) SELECT hash, picture_hash, name, size_bytes, "
                                         "mtime_ns, ?2, faced_at, person_data_at FROM photo WHERE id = ?1 "
                                         "RETURNING id",
                                         made));
  if (!held) return fail("holding a retired photo's data gave no id");
  const SqlValue pair[] = {*held, photo_id};
  MORVEL_TRY_VOID(conn.execute("INSERT INTO photo_hold_tag (hold_id, name) SELECT ?1, t.name FROM photo_tag pt "
                               "JOIN tag t ON t.id = pt.tag_id WHERE pt.photo_id = ?2 AND pt.source = 0",
                               pair));
  MORVEL_TRY_VOID(conn.execute("INSERT INTO photo_hold_memory (hold_id, collection_id, added_at, position) "
                               "SELECT ?1, collection_id, added_at, position FROM collection_photo "
                               "WHERE photo_id = ?2",
                               pair));
  // Faces still to be searched for are found again on the photo that takes
  // this back.
  MORVEL_TRY(auto faces, conn.prepare("SELECT f.id FROM photo_face f JOIN photo p ON p.id = f.photo_id "
                                      "WHERE f.photo_id = ?1 AND p.faced_at IS NOT NULL ORDER BY f.id"));
  faces.bind(1, photo_id);
  MORVEL_TRY(std::vector<int64_t> face_ids, collect_rows(faces, [](const Row& r) { return r.int64(0); }));
  for (int64_t face : face_ids) {
    const SqlValue copy[] = {*held, face};
    MORVEL_TRY(auto held_face,
               conn.query_int64("INSERT INTO photo_hold_face (hold_id, x, y, width, height, score, codes, scale, "
                                "group_id, model, source_width, source_height) SELECT ?1, x, y, width, height, score, "
                                "codes, scale, group_id, model, source_width, source_height FROM photo_face "
                                "WHERE id = ?2 RETURNING id",
                                copy));
    const SqlValue refusals[] = {*held_face, face};
    MORVEL_TRY_VOID(conn.execute("INSERT INTO photo_hold_face_rejected (face_id, group_id) "
                                 "SELECT ?1, group_id FROM face_rejected WHERE face_id = ?2",
                                 refusals));
  }
  return {};
}

// Answers how many rows gave their path back.
Result<int64_t> keep_person_data_of_retiring(Connection& conn, const Retiring& retiring, int64_t generation,
                                             int64_t now) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, path FROM photo WHERE " + std::string(retiring.where) + " AND " +
                                     carries_person_data("photo.id")));
  stmt.bind_all(retiring.params);
  MORVEL_TRY(auto carriers, collect_rows(stmt, [](const Row& r) -> Result<Carrier> {
    Carrier c;
    MORVEL_TRY(c.id, r.int64(0));
    MORVEL_TRY(c.path, r.text(1));
    return c;
  }));
  int64_t gave_way = 0;
  for (const Carrier& c : carriers) {
    if (auto from = set_aside_from(c.path)) {
      MORVEL_TRY(auto holder, path_holder(conn, *from, generation));
      if (holder) {
        // It takes its path back with the file now there, which is read
        // again; the row the file had gives way.
        MORVEL_TRY_VOID(take_file_of(conn, c.id, *holder, true));
        ++gave_way;
        continue;
      }
    }
    MORVEL_TRY_VOID(hold(conn, c.id, now));
  }
  return gave_way;
}

}  // namespace

Result<int64_t> retire_photos(Connection& conn, const Retiring& retiring, int64_t generation, int64_t now) {
  // One step: a hold without its row's deletion would be made again when
  // the retirement is tried again, and serve a second photo.
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  MORVEL_TRY(int64_t gave_way, keep_person_data_of_retiring(conn, retiring, generation, now));
  MORVEL_TRY_VOID(conn.execute("DELETE FROM photo WHERE " + std::string(retiring.where), retiring.params));
  const int64_t deleted = gave_way + conn.changes();
  MORVEL_TRY_VOID(tx.commit());
  return deleted;
}

}  // namespace morvel::db
