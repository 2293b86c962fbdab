#include "scan/faces_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <set>

#include "db/content_fixture.h"
#include "db/face.h"
#include "db/lib.h"

namespace morvel::scan {
namespace {

using ::testing::ElementsAre;
using db::SqlValue;

constexpr size_t kWidth = 8;
using Codes = std::array<int, kWidth>;

// Two people, A around the first axis and B about 40° from it, each face
// a small step off its centre in the fourth and fifth values, the steps
// cancelling so each centroid points exactly at its centre.
const std::vector<Codes> kPersonA = {
    {127, 0, 0, 1, 0}, {127, 0, 0, -1, 0}, {127, 0, 0, 0, 1}, {127, 0, 0, 0, -1}, {127, 0, 0, 2, 0}, {127, 0, 0, -2, 0},
    {127, 0, 0, 0, 0}};
const std::vector<Codes> kPersonB = {
    {97, 82, 0, 1, 0}, {97, 82, 0, -1, 0}, {97, 82, 0, 0, 1}, {97, 82, 0, 0, -1}, {97, 82, 0, 0, 0}};
constexpr float kUnit = 1.0f / 127;

class Grouping : public db::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    folder_ = add_folder("/lib");
  }

  int64_t face(const Codes& codes, double scale = kUnit, std::optional<int64_t> group = {},
               size_t width = kWidth, int64_t model = db::FACE_MODEL) {
    const int64_t photo = add_photo(folder_, "/lib/" + std::to_string(++photos_) + ".jpg");
    std::vector<uint8_t> blob;
    for (size_t k = 0; k < width; ++k) blob.push_back(static_cast<uint8_t>(static_cast<int8_t>(k < kWidth ? codes[k] : 0)));
    auto r = conn.execute(
        "INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, group_id, model, "
        "source_width, source_height) VALUES (?1, 0, 0, 10, 10, 0.9, ?2, ?3, ?4, ?5, 100, 100)",
        std::vector<SqlValue>{photo, blob, scale, group ? SqlValue(*group) : SqlValue(), model});
    EXPECT_TRUE(r) << r.error().text();
    return conn.last_insert_rowid();
  }
  std::vector<int64_t> faces(const std::vector<Codes>& person, std::optional<int64_t> group = {}) {
    std::vector<int64_t> ids;
    for (const Codes& c : person) ids.push_back(face(c, kUnit, group));
    return ids;
  }
  int64_t group(std::optional<std::string> name = {}) {
    EXPECT_TRUE(conn.execute("INSERT INTO face_group (name) VALUES (?1)",
                             std::vector<SqlValue>{name ? SqlValue(*name) : SqlValue()}));
    return conn.last_insert_rowid();
  }
  std::optional<int64_t> group_of(int64_t face_id) {
    return conn.query_int64("SELECT group_id FROM photo_face WHERE id = ?1", std::vector<SqlValue>{face_id}).value();
  }
  std::set<std::optional<int64_t>> groups_of(const std::vector<int64_t>& ids) {
    std::set<std::optional<int64_t>> out;
    for (int64_t id : ids) out.insert(group_of(id));
    return out;
  }
  std::optional<std::string> name_of(int64_t group_id) {
    return conn.query_text("SELECT name FROM face_group WHERE id = ?1", std::vector<SqlValue>{group_id}).value();
  }
  int64_t regroup() {
    auto r = regroup_faces(conn);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(-1);
  }

 private:
  int64_t folder_ = 0;
  int photos_ = 0;
};

TEST_F(Grouping, NoFacesIsNothingToDo) {
  const int64_t unnamed = group();
  EXPECT_EQ(regroup(), 0);
  // Nothing ran, not even the pruning.
  EXPECT_EQ(count("SELECT count(*) FROM face_group WHERE id = ?1", {unnamed}), 1);
}

// One to three faces are not clustered: every face ends up ungrouped and the
// unnamed groups go with their last face; a named group stays.
TEST_F(Grouping, FewerThanFourFacesAreLeftUngrouped) {
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(conn.exec("DELETE FROM photo_face; DELETE FROM face_group"));
    const int64_t unnamed = group(), named = group("Ann");
    std::vector<int64_t> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(face(kPersonA[i], kUnit, i % 2 ? named : unnamed));
    EXPECT_EQ(regroup(), 0);
    EXPECT_THAT(groups_of(ids), ElementsAre(std::nullopt));
    EXPECT_EQ(count("SELECT count(*) FROM face_group WHERE id = ?1", {unnamed}), 0);
    EXPECT_EQ(name_of(named), "Ann");
  }
}

TEST_F(Grouping, TwoPeopleBecomeTwoNewGroups) {
  const auto a = faces(kPersonA), b = faces(kPersonB);
  EXPECT_EQ(regroup(), static_cast<int64_t>(a.size() + b.size()));
  const auto ga = groups_of(a), gb = groups_of(b);
  ASSERT_EQ(ga.size(), 1u);
  ASSERT_EQ(gb.size(), 1u);
  ASSERT_TRUE(ga.begin()->has_value());
  ASSERT_TRUE(gb.begin()->has_value());
  EXPECT_NE(*ga.begin(), *gb.begin());
  EXPECT_EQ(count("SELECT count(*) FROM face_group WHERE name IS NULL"), 2);
  // Again, with nothing changed: the same groups.
  EXPECT_EQ(regroup(), static_cast<int64_t>(a.size() + b.size()));
  EXPECT_EQ(groups_of(a), ga);
  EXPECT_EQ(groups_of(b), gb);
}

// A face HDBSCAN leaves over (farther from A than B is) joins the closest
// centroid at a dot product of 0.6 and stays out at 0.59.
TEST_F(Grouping, StraysJoinAtADotProductOfPointSix) {
  const auto a = faces(kPersonA), b = faces(kPersonB);
  const int64_t in = face({3, 0, 0, 0, 0, 0, 4}, 0.2f);         // (0.6, …, 0.8): 3 × 0.2f ≥ 0.6
  const int64_t out = face({59, 0, 0, 0, 0, 0, 0, 81}, 0.01f);  // 59 × 0.01f < 0.6
  EXPECT_EQ(regroup(), static_cast<int64_t>(a.size() + b.size() + 1));
  EXPECT_EQ(group_of(in), *groups_of(a).begin());
  EXPECT_EQ(group_of(out), std::nullopt);
}

// Five faces of one person never split into two parts of three, so the
// first selection leaves them all as noise; the second, which may keep the
// root, decides, and the rest join its centroid.
TEST_F(Grouping, OnePersonAloneIsGroupedByTheSecondSelection) {
  const auto b = faces(kPersonB);
  EXPECT_EQ(regroup(), static_cast<int64_t>(b.size()));
  const auto gb = groups_of(b);
  ASSERT_EQ(gb.size(), 1u);
  EXPECT_TRUE(gb.begin()->has_value());
}

// Clusters take over the groups they share the most faces with: named groups
// keep their id and name; a second cluster drawn from the same group takes
// its next best free group, or a new one.
TEST_F(Grouping, ClustersInheritTheGroupsTheyShareMostFacesWith) {
  struct Case {
    std::string name;
    size_t b_in_ann;   // faces of B now in Ann's group (A is all there)
    size_t b_in_other;  // and in another unnamed group
    bool b_keeps_other;
  };
  for (const Case& c : {Case{"A alone in Ann", 0, 0, false}, Case{"B partly in Ann, rest free", 3, 0, false},
                        Case{"B partly in Ann, partly in H", 3, 2, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.exec("DELETE FROM photo_face; DELETE FROM face_group"));
    const int64_t ann = group("Ann"), other = group();
    const auto a = faces(kPersonA, ann);
    std::vector<int64_t> b;
    for (size_t i = 0; i < kPersonB.size(); ++i) {
      std::optional<int64_t> now;
      if (i < c.b_in_ann) now = ann;
      else if (i < c.b_in_ann + c.b_in_other) now = other;
      b.push_back(face(kPersonB[i], kUnit, now));
    }
    EXPECT_EQ(regroup(), static_cast<int64_t>(a.size() + b.size()));
    EXPECT_THAT(groups_of(a), ElementsAre(ann));
    EXPECT_EQ(name_of(ann), "Ann");
    const auto gb = groups_of(b);
    ASSERT_EQ(gb.size(), 1u);
    ASSERT_TRUE(gb.begin()->has_value());
    EXPECT_NE(**gb.begin(), ann);
    EXPECT_EQ(**gb.begin() == other, c.b_keeps_other);
    // The other group is either B's now or gone.
    EXPECT_EQ(count("SELECT count(*) FROM face_group WHERE id = ?1", {other}), c.b_keeps_other ? 1 : 0);
  }
}

TEST_F(Grouping, ARejectedFaceStaysOutOfItsGroup) {
  const int64_t ann = group("Ann");
  const auto a = faces(kPersonA, ann);
  ASSERT_TRUE(db::reject_face(conn, a[2], ann));
  EXPECT_EQ(regroup(), static_cast<int64_t>(a.size() - 1));
  EXPECT_EQ(group_of(a[2]), std::nullopt);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i != 2) {
      EXPECT_EQ(group_of(a[i]), ann);
    }
  }
}

TEST_F(Grouping, AnEmptiedNamedGroupStaysAndAnEmptiedUnnamedOneGoes) {
  const int64_t ann = group("Ann"), bea = group("Bea"), unnamed = group();
  std::vector<int64_t> a;
  for (size_t i = 0; i < kPersonA.size(); ++i) a.push_back(face(kPersonA[i], kUnit, i < 5 ? ann : i < 6 ? bea : unnamed));
  EXPECT_EQ(regroup(), static_cast<int64_t>(a.size()));
  EXPECT_THAT(groups_of(a), ElementsAre(ann));
  EXPECT_EQ(name_of(bea), "Bea");
  EXPECT_EQ(count("SELECT count(*) FROM face_group WHERE id = ?1", {unnamed}), 0);
}

TEST_F(Grouping, FacesOfOtherModelsAreLeftAlone) {
  const int64_t ann = group("Ann");
  const int64_t old = face(kPersonA[0], kUnit, ann, kWidth, db::FACE_MODEL + 1);
  faces(kPersonB);
  regroup();
  EXPECT_EQ(group_of(old), ann);
}

// Bad embeddings end the run before anything is written.
TEST_F(Grouping, BadEmbeddingsFailTheRunAndChangeNothing) {
  struct Case {
    std::string name;
    double scale;
    size_t width;
    std::string error;
  };
  const Case cases[] = {
      {"a scale beyond 32 bits", 1e39, kWidth,
       "clustering faces: embedding 7 holds a value that is not finite"},
      {"a wider embedding", kUnit, kWidth + 1, "face embeddings are not all the same width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.exec("DELETE FROM photo_face; DELETE FROM face_group"));
    const int64_t ann = group("Ann"), unnamed = group();
    const auto a = faces(kPersonA, ann);
    face(kPersonB[0], c.scale, unnamed, c.width);
    auto r = regroup_faces(conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_THAT(groups_of(a), ElementsAre(ann));
    EXPECT_EQ(count("SELECT count(*) FROM face_group"), 2);
    EXPECT_FALSE(conn.in_transaction());
  }
}

// Another connection that writes while the run moves faces between groups
// waits its turn: the run, which read the memberships first, still commits.
TEST_F(Grouping, AWriterArrivingDuringTheWritesDoesNotFailTheRun) {
  const auto a = faces(kPersonA, group("Ann"));
  faces(kPersonB);
  auto other = db::open_index_with_key(file("index.db"), nullptr);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 0"));
  struct Hook {
    db::Connection* other;
    bool tried = false;
    bool other_committed = false;
  } hook{&*other};
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void* sql) -> int {
        // At the run's first write, after it has read the memberships.
        auto* h = static_cast<Hook*>(context);
        const std::string_view text(static_cast<const char*>(sql));
        if (h->tried || !(text.starts_with("INSERT INTO face_group") || text.starts_with("UPDATE photo_face")))
          return 0;
        h->tried = true;
        h->other_committed = static_cast<bool>(h->other->exec("INSERT INTO face_group (name) VALUES ('Cy')"));
        return 0;
      },
      &hook);
  auto r = regroup_faces(conn);
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(hook.tried);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, static_cast<int64_t>(kPersonA.size() + kPersonB.size()));
  // The writer was held back while the run wrote, and goes ahead after it.
  EXPECT_FALSE(hook.other_committed);
  EXPECT_TRUE(other->exec("INSERT INTO face_group (name) VALUES ('Cy')"));
  EXPECT_EQ(groups_of(a).size(), 1u);
}

}  // namespace
}  // namespace morvel::scan
