/*
 * Keeps the index's face groups: it names, merges and prunes them, rejects faces from them, lists
 * them with their best-ranked sample boxes, wipes every face under secure_delete, drops faces of
 * other models, and decodes stored int8 embeddings from query rows. Writes that span more than one
 * table run in one transaction, so a failure part way leaves the tables as they were.
 * FaceRegrouping holds four prepared statements that the regrouping caller binds, runs and resets
 * once per face, inside its own transaction.
 */
#include "db/face.h"

#include "db/lib.h"
#include "db/names.h"

#include "db/rows.h"

namespace morvel::db {
namespace {

constexpr std::string_view SAMPLE_QUERY =
    "SELECT f.id, f.photo_id,\n"
    "    CAST(f.x AS REAL) / f.source_width, CAST(f.y AS REAL) / f.source_height,\n"
    "    CAST(f.width AS REAL) / f.source_width, CAST(f.height AS REAL) / f.source_height"
    " FROM photo_face f\n"
    "    WHERE f.group_id = ?1 AND f.source_width > 0 AND f.source_height > 0\n"
    "    ORDER BY f.score * (CAST(f.width AS REAL) / f.source_width)"
    " * (CAST(f.height AS REAL) / f.source_height) DESC, f.id";

// Reads the columns in SAMPLE_QUERY's order and leaves the statement unreset; a caller that reruns
// it resets it.
Result<std::vector<FaceSample>> read_samples(Statement& stmt) {
  return collect_rows(stmt, [](const Row& r) -> Result<FaceSample> {
    FaceSample s;
    MORVEL_TRY(s.face_id, r.int64(0));
    MORVEL_TRY(s.photo_id, r.int64(1));
    MORVEL_TRY(s.x, r.real(2));
    MORVEL_TRY(s.y, r.real(3));
    MORVEL_TRY(s.width, r.real(4));
    MORVEL_TRY(s.height, r.real(5));
    return s;
  });
}

// conn.changes() counts the rows the statement just run touched; for an UPDATE, every row its
// WHERE matched.
Result<int64_t> run_counting(Connection& conn, std::string_view sql, std::vector<SqlValue> params = {}) {
  MORVEL_TRY_VOID(conn.execute(sql, params));
  return conn.changes();
}

}  // namespace

Result<std::optional<int64_t>> name_face_group(Connection& conn, int64_t group_id, std::string_view text) {
  std::string name(trim_white(text));
  if (name.empty()) {
    MORVEL_TRY_VOID(conn.execute("UPDATE face_group SET name = NULL, named_at = NULL WHERE id = ?1",
                                 std::vector<SqlValue>{group_id}));
    return std::optional<int64_t>();
  }
  // SQLite's lower() folds ASCII letters only, so "Xy" clashes with "xy" but "Émile" does not
  // clash with "émile". Leaving out the group's own id lets it take another case of its own name.
  MORVEL_TRY(auto other, conn.query_int64("SELECT id FROM face_group WHERE lower(name) = lower(?1) AND id <> ?2",
                                          std::vector<SqlValue>{name, group_id}));
  // On a clash nothing is written. An unknown group_id passes this check and its UPDATE touches no
  // row.
  if (other) return other;
  MORVEL_TRY_VOID(conn.execute("UPDATE face_group SET name = ?2, named_at = ?3 WHERE id = ?1",
                               std::vector<SqlValue>{group_id, name, unix_now()}));
  return std::optional<int64_t>();
}

Result<bool> face_group_exists(Connection& conn, int64_t group_id) {
  const SqlValue params[] = {group_id};
  MORVEL_TRY(auto found, conn.query_int64("SELECT 1 FROM face_group WHERE id = ?1", params));
  return found.has_value();
}

Result<void> merge_face_groups(Connection& conn, int64_t from, int64_t into) {
  // Without this return, merging a group into itself would ungroup all its faces and delete it.
  if (from == into) return {};
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  MORVEL_TRY_VOID(conn.execute(
      "UPDATE photo_face SET group_id = ?2\n"
      "    WHERE group_id = ?1\n"
      "    AND id NOT IN (SELECT face_id FROM face_rejected WHERE group_id = ?2)",
      std::vector<SqlValue>{from, into}));
  // So do the faces held for photos that left the library (db/photo_hold.h).
  MORVEL_TRY_VOID(conn.execute(
      "UPDATE photo_hold_face SET group_id = ?2\n"
      "    WHERE group_id = ?1\n"
      "    AND id NOT IN (SELECT face_id FROM photo_hold_face_rejected WHERE group_id = ?2)",
      std::vector<SqlValue>{from, into}));
  // All that is left in `from` now is its faces rejected from `into`; they are ungrouped before
  // `from` is deleted.
  MORVEL_TRY_VOID(
      conn.execute("UPDATE photo_face SET group_id = NULL WHERE group_id = ?1", std::vector<SqlValue>{from}));
  MORVEL_TRY_VOID(conn.execute("DELETE FROM face_group WHERE id = ?1", std::vector<SqlValue>{from}));
  return tx.commit();
}

Result<void> reject_face(Connection& conn, int64_t face_id, int64_t group_id) {
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  std::vector<SqlValue> params{face_id, group_id};
  // OR IGNORE makes a repeated rejection a no-op. The update moves the face only if it is in that
  // group now, so a rejection from another group is still recorded.
  MORVEL_TRY_VOID(conn.execute("INSERT OR IGNORE INTO face_rejected (face_id, group_id) VALUES (?1, ?2)", params));
  MORVEL_TRY_VOID(conn.execute("UPDATE photo_face SET group_id = NULL WHERE id = ?1 AND group_id = ?2", params));
  return tx.commit();
}

// Named groups stay even when empty. The IS NOT NULL filter matters: NOT IN over a list holding a
// NULL is never true, so one ungrouped face would stop every delete.
Result<int64_t> prune_face_groups(Connection& conn) {
  return run_counting(conn,
                      "DELETE FROM face_group\n"
                      "    WHERE name IS NULL\n"
                      "    AND id NOT IN (SELECT group_id FROM photo_face WHERE group_id IS NOT NULL)");
}

Result<std::vector<FaceGroupSummary>> list_face_groups(Connection& conn) {
  std::vector<FaceGroupSummary> groups;
  {
    // The inner join leaves out groups without faces. `name IS NULL` sorts false first, so named
    // groups lead, then more faces, then lower id; counts include faces without a measured size.
    MORVEL_TRY(auto stmt, conn.prepare(
                              "SELECT g.id, g.name, count(f.id), count(DISTINCT f.photo_id)\n"
                              "    FROM face_group g JOIN photo_face f ON f.group_id = g.id\n"
                              "    GROUP BY g.id\n"
                              "    ORDER BY g.name IS NULL, count(f.id) DESC, g.id"));
    MORVEL_TRY(groups, collect_rows(stmt, [](const Row& r) -> Result<FaceGroupSummary> {
                 FaceGroupSummary g;
                 MORVEL_TRY(g.id, r.int64(0));
                 MORVEL_TRY(g.name, r.opt_text(1));
                 MORVEL_TRY(g.face_count, r.int64(2));
                 MORVEL_TRY(g.photo_count, r.int64(3));
                 return g;
               }));
  }
  // One statement serves every group, rebound for each and reset after reading so it can run
  // again.
  MORVEL_TRY(auto samples, conn.prepare(std::string(SAMPLE_QUERY) + " LIMIT ?2"));
  std::vector<FaceGroupSummary> out;
  for (auto& group : groups) {
    samples.bind(1, group.id).bind(2, FACE_SAMPLES);
    MORVEL_TRY(group.samples, read_samples(samples));
    MORVEL_TRY_VOID(samples.reset());
    // A group none of whose faces has a measured size has nothing to show.
    if (!group.samples.empty()) out.push_back(std::move(group));
  }
  return out;
}

Result<std::vector<FaceSample>> faces_of_group(Connection& conn, int64_t group_id) {
  MORVEL_TRY(auto stmt, conn.prepare(SAMPLE_QUERY));
  stmt.bind(1, group_id);
  return read_samples(stmt);
}

Result<std::pair<int64_t, int64_t>> face_counts(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare(
                            "SELECT (SELECT count(DISTINCT photo_id) FROM photo_face),\n"
                            "    (SELECT count(*) FROM face_group WHERE name IS NOT NULL)"));
  MORVEL_TRY(auto counts, first_row(stmt, [](const Row& r) -> Result<std::pair<int64_t, int64_t>> {
    MORVEL_TRY(int64_t photos, r.int64(0));
    MORVEL_TRY(int64_t named, r.int64(1));
    return std::pair{photos, named};
  }));
  // The scalar subqueries always yield one row; this guards first_row answering none. Named groups
  // count even with no faces.
  if (!counts) return fail("Query returned no rows");
  return *counts;
}

namespace {

// Rejections and faces go before the groups they name. Only the face pass's scan errors are
// dropped, and clearing faced_at sends every photo, held ones too, back to that pass.
Result<int64_t> delete_every_face(Connection& conn) {
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  // Counted inside the transaction before any delete, so the answer is the photos that had faces.
  MORVEL_TRY(auto count, conn.query_int64("SELECT count(DISTINCT photo_id) FROM photo_face"));
  // The faces held for photos that left the library go too (db/photo_hold.h).
  for (std::string_view sql : {"DELETE FROM face_rejected", "DELETE FROM photo_hold_face", "DELETE FROM photo_face",
                               "DELETE FROM face_group", "DELETE FROM scan_error WHERE pass = 'faces'",
                               "UPDATE photo SET faced_at = NULL WHERE faced_at IS NOT NULL",
                               "UPDATE photo_hold SET faced_at = NULL WHERE faced_at IS NOT NULL"})
    MORVEL_TRY_VOID(conn.execute(sql));
  MORVEL_TRY_VOID(tx.commit());
  return count.value_or(0);
}

}  // namespace

Result<int64_t> forget_faces(Connection& conn) {
  MORVEL_TRY(auto old, conn.query_int64("PRAGMA secure_delete"));
  // Faces are personal: what is deleted is overwritten in the file, not just unlinked.
  Result<int64_t> result = [&]() -> Result<int64_t> {
    // Failures inside the lambda end only the lambda, landing in `result`, so the setting below is
    // restored whether the deletion worked or not.
    MORVEL_TRY_VOID(conn.exec("PRAGMA secure_delete = 1"));
    return delete_every_face(conn);
  }();
  // The old value is SQLite's own answer, never outside input. Its "fast" mode
  // reads back as 2 but is only set by name: a plain 2 would set it on.
  int64_t previous = old.value_or(0);
  auto restored =
      conn.exec(previous == 2 ? std::string("PRAGMA secure_delete = FAST")
                              : "PRAGMA secure_delete = " + std::to_string(previous));
  // A failed restore replaces the deletion's result, even a successful one.
  if (!restored) return fail(std::move(restored.error()));
  return result;
}

Result<int64_t> requeue_other_models(Connection& conn) {
  // One transaction: photos sent back without their old faces deleted would
  // come back from the face pass with both sets of faces.
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  // Counts photos holding any face of another model: one photo with two model-2 faces and one with
  // a model-3 face give 2.
  MORVEL_TRY(int64_t requeued,
             run_counting(conn,
                          "UPDATE photo SET faced_at = NULL\n"
                          "    WHERE id IN (SELECT photo_id FROM photo_face WHERE model <> ?1)",
                          {FACE_MODEL}));
  MORVEL_TRY_VOID(conn.execute("DELETE FROM photo_face WHERE model <> ?1", std::vector<SqlValue>{FACE_MODEL}));
  MORVEL_TRY_VOID(tx.commit());
  return requeued;
}

Result<FaceVectorRow> read_face_vector_row(const Row& row) {
  FaceVectorRow out;
  MORVEL_TRY(out.face_id, row.int64(0));
  MORVEL_TRY(std::vector<uint8_t> codes, row.blob(1));
  MORVEL_TRY(double scale, row.real(2));
  out.vector.reserve(codes.size());
  // Each byte is read as a signed int8 and scaled in float: with scale 0.5, 0xFF gives -0.5, 0x7F
  // gives 63.5 and 0x80 gives -64.
  for (uint8_t code : codes) out.vector.push_back(static_cast<float>(scale) * static_cast<float>(static_cast<int8_t>(code)));
  return out;
}

Result<FaceGroupRow> read_face_group_row(const Row& row) {
  FaceGroupRow out;
  MORVEL_TRY(out.group_id, row.int64(0));
  MORVEL_TRY(out.name, row.opt_text(1));
  MORVEL_TRY(out.face_count, row.int64(2));
  return out;
}

Result<FaceCodeRow> read_face_code_row(const Row& row) {
  FaceCodeRow out;
  MORVEL_TRY(out.face_id, row.int64(0));
  MORVEL_TRY(std::vector<uint8_t> codes, row.blob(1));
  MORVEL_TRY(double scale, row.real(2));
  // Each byte keeps its int8 value, so 0xFF becomes -1; the scale is not applied.
  out.codes.assign(codes.begin(), codes.end());
  out.scale = static_cast<float>(scale);
  return out;
}

Result<FaceRegrouping> FaceRegrouping::prepare(Connection& conn) {
  FaceRegrouping r;
  // Ungrouped and missing faces both give no row, so group_of cannot tell them apart.
  MORVEL_TRY(r.group_of_, conn.prepare("SELECT group_id FROM photo_face WHERE id = ?1 AND group_id IS NOT NULL"));
  MORVEL_TRY(r.rejected_,
             conn.prepare("SELECT EXISTS (SELECT 1 FROM face_rejected WHERE face_id = ?1 AND group_id = ?2)"));
  MORVEL_TRY(r.new_group_, conn.prepare("INSERT INTO face_group (name) VALUES (NULL) RETURNING id"));
  MORVEL_TRY(r.set_group_, conn.prepare("UPDATE photo_face SET group_id = ?2 WHERE id = ?1"));
  return r;
}

Result<std::optional<int64_t>> FaceRegrouping::group_of(int64_t face_id) {
  // Reset after each read so the statement can be bound again for the next face.
  group_of_.bind(1, face_id);
  MORVEL_TRY(std::optional<int64_t> group, first_row(group_of_, [](const Row& r) { return r.int64(0); }));
  MORVEL_TRY_VOID(group_of_.reset());
  return group;
}

Result<bool> FaceRegrouping::rejected(int64_t face_id, int64_t group_id) {
  rejected_.bind(1, face_id).bind(2, group_id);
  MORVEL_TRY(std::optional<int64_t> found, first_row(rejected_, [](const Row& r) { return r.int64(0); }));
  MORVEL_TRY_VOID(rejected_.reset());
  return found.value_or(0) != 0;
}

Result<int64_t> FaceRegrouping::new_group() {
  MORVEL_TRY(std::optional<int64_t> id, first_row(new_group_, [](const Row& r) { return r.int64(0); }));
  if (!id) return fail("making a face group gave no id");
  MORVEL_TRY_VOID(new_group_.run());  // finishes the statement
  MORVEL_TRY_VOID(new_group_.reset());
  return *id;
}

Result<void> FaceRegrouping::set_group(int64_t face_id, std::optional<int64_t> group_id) {
  set_group_.bind(1, face_id).bind(2, group_id);
  MORVEL_TRY_VOID(set_group_.run());
  return set_group_.reset();
}

}  // namespace morvel::db
