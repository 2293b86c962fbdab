/*
 * Tests the face-group functions against the index: the fixture writes groups, faces and photos
 * straight into the tables, every face box lying in a 100 × 100 image, and each test checks the
 * tables after calls to naming, merging, rejecting, listing, pruning, forgetting, requeueing and
 * the row readers. Failure tests add SQLite triggers that raise an error part way, showing that a
 * whole call rolls back and leaves no transaction open.
 */
#include "db/face.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/content_fixture.h"

namespace morvel::db {
namespace {

using ::testing::ElementsAre;
using testing::IndexTest;

class Faces : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    folder = add_folder("/lib");
  }
  int64_t group(std::optional<std::string> name = std::nullopt) {
    EXPECT_TRUE(conn.execute("INSERT INTO face_group (name) VALUES (?1)",
                             std::vector<SqlValue>{name ? SqlValue(*name) : SqlValue()}));
    return conn.last_insert_rowid();
  }
  // A face of `size` × `size` pixels in a 100 × 100 image (no image size when
  // `sized` is false).
  int64_t face(int64_t photo, std::optional<int64_t> group_id, double score = 1.0, int64_t size = 10,
               bool sized = true, int64_t model = FACE_MODEL) {
    // The box sits at (20, 50) with side `size`, so a 50-pixel face reads back as x 0.2, y 0.5,
    // width and height 0.5; an unsized face gets NULL source sizes.
    EXPECT_TRUE(conn.execute(
        "INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, group_id, model, "
        "source_width, source_height) VALUES (?1, 20, 50, ?2, ?2, ?3, x'01', 1.0, ?4, ?5, ?6, ?6)",
        std::vector<SqlValue>{photo, size, score, group_id ? SqlValue(*group_id) : SqlValue(), model,
                              sized ? SqlValue(int64_t{100}) : SqlValue()}));
    return conn.last_insert_rowid();
  }
  // Each call makes a new path, /lib/1.jpg, /lib/2.jpg and so on, so each call gives a photo of
  // its own.
  int64_t photo() { return add_photo(folder, "/lib/" + std::to_string(++photos) + ".jpg"); }
  // Reads the column directly, so an ungrouped face and a missing face both read as none.
  std::optional<int64_t> group_of(int64_t face_id) {
    return conn.query_int64("SELECT group_id FROM photo_face WHERE id = ?1", std::vector<SqlValue>{face_id}).value();
  }
  int64_t folder = 0;
  int photos = 0;
};

TEST_F(Faces, NamingFindsClashesIgnoringAsciiCaseOnly) {
  int64_t g3 = group();
  int64_t g5 = group("xy");
  // "Xy" and g5's "xy" agree under ASCII folding, so g3 gets g5's id back and stays unnamed.
  EXPECT_EQ(name_face_group(conn, g3, "Xy")->value_or(-1), g5);
  EXPECT_FALSE(conn.query_text("SELECT name FROM face_group WHERE id = ?1", std::vector<SqlValue>{g3})->has_value());
  // " Xy " trims to "Xy", g5's own name under folding, so it is stored in the new case.
  EXPECT_FALSE(name_face_group(conn, g5, " Xy ")->has_value());  // its own name is no clash
  EXPECT_EQ(conn.query_text("SELECT name FROM face_group WHERE id = ?1", std::vector<SqlValue>{g5})->value(), "Xy");
  EXPECT_GT(count("SELECT named_at FROM face_group WHERE id = ?1", {g5}), 0);
  // Non-ASCII case differences make different names.
  ASSERT_TRUE(name_face_group(conn, g5, "\u00C9mile"));
  // After g5 takes "Émile", "émile" is still free for g3; the white space after it clears g3
  // again.
  EXPECT_FALSE(name_face_group(conn, g3, "\u00E9mile")->has_value());
  EXPECT_FALSE(name_face_group(conn, g3, " \t ")->has_value());
  EXPECT_EQ(count("SELECT count(*) FROM face_group WHERE id = ?1 AND name IS NULL AND named_at IS NULL", {g3}), 1);
  // An unknown group is no error and answers none.
  EXPECT_FALSE(name_face_group(conn, 999, "Nobody")->has_value());
}

TEST_F(Faces, MergesHonourRejections) {
  int64_t a = group("Ann");
  int64_t b = group("Bea");
  int64_t p = photo();
  int64_t f1 = face(p, a), f2 = face(p, a), f3 = face(photo(), b);
  ASSERT_TRUE(reject_face(conn, f2, b));
  // A merge into itself changes nothing; both groups remain.
  ASSERT_TRUE(merge_face_groups(conn, a, a));
  EXPECT_EQ(count("SELECT count(*) FROM face_group"), 2);

  ASSERT_TRUE(merge_face_groups(conn, a, b));
  // f1 moves to b, f2 (rejected from b) is left ungrouped, f3 was in b already.
  EXPECT_EQ(group_of(f1), b);
  EXPECT_EQ(group_of(f2), std::nullopt);
  EXPECT_EQ(group_of(f3), b);
  EXPECT_EQ(count("SELECT count(*) FROM face_group WHERE id = ?1", {a}), 0);
  EXPECT_EQ(conn.query_text("SELECT name FROM face_group WHERE id = ?1", std::vector<SqlValue>{b})->value(), "Bea");
  // Into a group that does not exist: the foreign key refuses and nothing changes.
  int64_t c = group();
  face(p, c);
  // The merge fails, so c keeps its face and is not deleted.
  ASSERT_FALSE(merge_face_groups(conn, c, 999));
  EXPECT_EQ(count("SELECT count(*) FROM photo_face WHERE group_id = ?1", {c}), 1);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(Faces, RejectingUngroupsAndRepeatsQuietly) {
  int64_t g = group();
  int64_t other = group();
  int64_t f = face(photo(), g);
  ASSERT_TRUE(reject_face(conn, f, g));
  EXPECT_EQ(group_of(f), std::nullopt);
  // The repeat writes no second row and is no error.
  ASSERT_TRUE(reject_face(conn, f, g));
  ASSERT_TRUE(reject_face(conn, f, other));  // recorded though not in that group
  EXPECT_EQ(count("SELECT count(*) FROM face_rejected"), 2);
  // An unknown face or group fails and adds no row.
  ASSERT_FALSE(reject_face(conn, 999, g));
  ASSERT_FALSE(reject_face(conn, f, 999));
  EXPECT_EQ(count("SELECT count(*) FROM face_rejected"), 2);
}

TEST_F(Faces, SamplesRankByScoreTimesRelativeArea) {
  int64_t g = group();
  std::vector<int64_t> faces;
  // score, side: products 1×0.01=0.01, 0.5×0.04=0.02, 0.9×0.04=0.036, 0.2×0.25=0.05, ...
  struct F {
    double score;
    int64_t side;
  };
  for (F f : std::vector<F>{{1.0, 10}, {0.5, 20}, {0.9, 20}, {0.2, 50}, {0.1, 10}, {0.5, 20}, {0.3, 10},
                            {0.05, 10}, {0.9, 20}, {0.01, 10}})
    faces.push_back(face(photo(), g, f.score, f.side));
  face(photo(), g, 100.0, 90, /*sized=*/false);  // never a sample

  auto groups = list_face_groups(conn).value();
  ASSERT_EQ(groups.size(), 1u);
  // face_count still counts the unsized face: eleven faces, each on its own photo.
  EXPECT_EQ(groups[0].face_count, 11);
  EXPECT_EQ(groups[0].photo_count, 11);
  std::vector<int64_t> ids;
  for (auto& s : groups[0].samples) ids.push_back(s.face_id);
  // 0.05; then 0.036 twice (lower id first); then 0.02 twice → only the first fits.
  EXPECT_THAT(ids, ElementsAre(faces[3], faces[2], faces[8], faces[1]));
  const FaceSample& best = groups[0].samples[0];
  // The best sample is faces[3], a 50-pixel face: 20 / 100, 50 / 100 and 50 / 100.
  EXPECT_DOUBLE_EQ(best.x, 0.2);
  EXPECT_DOUBLE_EQ(best.y, 0.5);
  EXPECT_DOUBLE_EQ(best.width, 0.5);
  EXPECT_DOUBLE_EQ(best.height, 0.5);
  // Without the sample limit: all ten measured faces, the unsized one still left out.
  EXPECT_EQ(faces_of_group(conn, g)->size(), 10u);
}

TEST_F(Faces, ListingCountingAndPruning) {
  int64_t big = group();
  int64_t named = group("Zoe");
  int64_t unsized = group("Uma");
  int64_t empty_named = group("Eve");
  int64_t empty = group();
  int64_t p = photo();
  face(p, big);
  face(p, big);
  face(photo(), big);
  face(photo(), named);
  face(p, unsized, 1.0, 10, /*sized=*/false);
  auto groups = list_face_groups(conn).value();
  // empty_named and empty have no faces and unsized's only face has no size, so two groups remain;
  // Zoe's one face ranks above big's three because named groups come first.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].id, named);  // named first
  EXPECT_EQ(groups[0].name, "Zoe");
  EXPECT_EQ(groups[1].id, big);
  EXPECT_EQ(groups[1].face_count, 3);
  EXPECT_EQ(groups[1].photo_count, 2);
  EXPECT_TRUE(faces_of_group(conn, unsized)->empty());
  // Photos with faces are p and two others, p counted once for its three faces; named groups are
  // Zoe, Uma and Eve, with or without faces.
  EXPECT_EQ(*face_counts(conn), (std::pair<int64_t, int64_t>{3, 3}));

  // Only `empty` goes: Eve is named, and big, Zoe and Uma have faces.
  EXPECT_EQ(*prune_face_groups(conn), 1);
  EXPECT_EQ(count("SELECT count(*) FROM face_group WHERE id = ?1", {empty}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM face_group WHERE id = ?1", {empty_named}), 1);

  // The scrubber's query through the group row reader.
  auto stmt = conn.prepare(
      "SELECT g.id, g.name, count(f.id)\n"
      "    FROM face_group g LEFT JOIN photo_face f ON f.group_id = g.id\n"
      "    GROUP BY g.id ORDER BY count(f.id) DESC");
  ASSERT_TRUE(stmt);
  auto read = first_row(*stmt, read_face_group_row);
  ASSERT_TRUE(read && *read) << (read ? "no row" : read.error().text());
  const FaceGroupRow& first = **read;
  EXPECT_EQ(first.group_id, big);
  EXPECT_FALSE(first.name);
  EXPECT_EQ(first.face_count, 3);
}

TEST_F(Faces, ForgetFacesRemovesEverythingAndRestoresSecureDelete) {
  int64_t g = group("Ann");
  int64_t p1 = photo(), p2 = photo(), p3 = photo();
  int64_t f = face(p1, g);
  face(p1, g);
  face(p2, std::nullopt);
  ASSERT_TRUE(reject_face(conn, f, g));
  ASSERT_TRUE(conn.execute("INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES (?1, 'faces', 'x', 0), "
                           "(?1, 'text', 'y', 0)",
                           std::vector<SqlValue>{p3}));
  // Runs once with secure_delete off and once in FAST mode, which reads back as 2, checking each
  // is restored.
  for (int64_t old : {0, 2}) {
    ASSERT_TRUE(conn.exec(old == 2 ? std::string("PRAGMA secure_delete = FAST") : "PRAGMA secure_delete = 0"));
    ASSERT_EQ(count("PRAGMA secure_delete"), old);
    auto n = forget_faces(conn);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, old == 0 ? 2 : 0);  // a second call finds nothing
    EXPECT_EQ(count("PRAGMA secure_delete"), old);
  }
  EXPECT_EQ(count("SELECT count(*) FROM photo_face"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM face_group"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM face_rejected"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE faced_at IS NOT NULL"), 0);
  // Only p3's 'text' error survives.
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 1);
}

TEST_F(Faces, ForgetFacesFailingLeavesEverythingAndRestoresSecureDelete) {
  int64_t g = group("Ann");
  face(photo(), g);
  ASSERT_TRUE(conn.exec("PRAGMA secure_delete = 0"));
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse BEFORE DELETE ON face_group BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The trigger fires on face_group, deleted after photo_face in the same transaction, so the
  // rollback restores the faces and faced_at too; SQLite's message comes through as the error
  // text.
  auto n = forget_faces(conn);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "refused");
  EXPECT_EQ(count("PRAGMA secure_delete"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM photo_face"), 1);
  // The fixture's photos start with faced_at set, as this count shows.
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE faced_at IS NOT NULL"), 1);
}

TEST_F(Faces, RequeueOtherModelsIsAllOrNothing) {
  int64_t g = group();
  int64_t named = group("Ann");
  int64_t old1 = photo(), old2 = photo(), current = photo();
  face(old1, g, 1, 10, true, 2);
  face(old1, named, 1, 10, true, 2);
  face(old2, std::nullopt, 1, 10, true, 3);
  face(current, g);

  // A failure half way (the delete refused) leaves the photos as they were.
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse BEFORE DELETE ON photo_face BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The faced_at update runs before the refused delete, and the rollback undoes it, so no photo
  // has faced_at cleared.
  ASSERT_FALSE(requeue_other_models(conn));
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE faced_at IS NULL"), 0);
  EXPECT_FALSE(conn.in_transaction());
  ASSERT_TRUE(conn.exec("DROP TRIGGER refuse"));

  // old1 with two model-2 faces and old2 with one model-3 face go back; current's face is the one
  // left.
  EXPECT_EQ(*requeue_other_models(conn), 2);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE faced_at IS NULL"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM photo_face"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM face_group"), 2);  // groups stay until pruned
  EXPECT_EQ(*prune_face_groups(conn), 0);                  // g still has the current face
  EXPECT_EQ(*requeue_other_models(conn), 0);
}

TEST_F(Faces, VectorRowScalesSignedCodes) {
  int64_t p = photo();
  ASSERT_TRUE(conn.execute("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale) "
                           "VALUES (?1, 0, 0, 1, 1, 1.0, x'FF007F80', 0.5)",
                           std::vector<SqlValue>{p}));
  auto stmt = conn.prepare("SELECT id, codes, scale FROM photo_face WHERE model = ?1 ORDER BY id");
  ASSERT_TRUE(stmt);
  stmt->bind(1, FACE_MODEL);
  auto read = first_row(*stmt, read_face_vector_row);
  ASSERT_TRUE(read && *read) << (read ? "no row" : read.error().text());
  const FaceVectorRow& row = **read;
  EXPECT_EQ(row.face_id, conn.last_insert_rowid());
  // Bytes FF, 00, 7F, 80 as int8 are -1, 0, 127, -128, each times 0.5.
  EXPECT_THAT(row.vector, ElementsAre(-0.5f, 0.0f, 63.5f, -64.0f));
}

}  // namespace
}  // namespace morvel::db
