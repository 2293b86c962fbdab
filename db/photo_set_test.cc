#include "db/photo_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "db/index_fixture.h"
#include "db/rows.h"

namespace morvel::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Sets as a search gathers them: row ids from 1 up, repeats (a photo's
// several faces), ids far apart, and ids no bitmap could hold.
TEST(PhotoSet, HoldsEachIdOnceWhateverItsSpread) {
  std::vector<int64_t> downwards;  // the bitmap grows below its first id
  for (int64_t id = 300000; id > 0; id -= 3) downwards.push_back(id);
  std::vector<int64_t> thinning = downwards;  // dense, then one far enough to make it a list
  thinning.push_back(int64_t{1} << 40);
  const std::vector<std::vector<int64_t>> cases = {
      downwards,
      thinning,
      {},
      {5},
      {3, 1, 2, 3, 1},                          // repeats, any order
      {64, 63, 65, 127, 128, 0},                // word edges
      {1, 2, 900000000},                        // one far away
      {-7, 0, 1, (int64_t{1} << 27), INT64_MAX},  // beyond any bitmap
      {100000000, 100000001, 100000100},        // close together, far from 0
  };
  for (const auto& ids : cases) {
    const PhotoSet set(ids);
    std::vector<int64_t> expected = ids;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(set.ids(), expected);
    EXPECT_EQ(set.size(), expected.size());
    for (int64_t id : expected) EXPECT_TRUE(set.contains(id)) << id;
    for (int64_t id : {int64_t{-1}, int64_t{4}, int64_t{66}, int64_t{99999999}, int64_t{1} << 40})
      EXPECT_EQ(set.contains(id), std::binary_search(expected.begin(), expected.end(), id)) << id;
  }
}

TEST(PhotoSet, IntersectionUnionAndDifference) {
  const PhotoSet a({1, 2, 3, 70, 900000000});
  const PhotoSet b({2, 3, 4, 900000000, -5});
  EXPECT_THAT(PhotoSet::intersection(a, b).ids(), ElementsAre(2, 3, 900000000));
  EXPECT_THAT(PhotoSet::set_union(a, b).ids(), ElementsAre(-5, 1, 2, 3, 4, 70, 900000000));
  EXPECT_THAT(a.without(b).ids(), ElementsAre(1, 70));
  EXPECT_TRUE(PhotoSet::intersection(a, PhotoSet()).empty());
}

class PhotoSetSql : public IndexFixture {};

TEST_F(PhotoSetSql, GatheredInsideTheStatementCountingEveryRow) {
  exec("CREATE TEMP TABLE n (v)");
  exec("INSERT INTO n (v) VALUES (3), (1), (3), ('text'), (NULL), (2.5), (1000000000)");
  auto all = gather_photos(conn, "SELECT v FROM n", {});
  ASSERT_TRUE(all) << all.error().text();
  // Only integers are ids; a repeated id is held once but its rows count.
  EXPECT_THAT(all->photos.ids(), ElementsAre(1, 3, 1000000000));
  EXPECT_EQ(all->rows, 4u);

  const SqlValue limit[] = {int64_t{2}};
  auto first = gather_photos(conn, "SELECT v FROM n ORDER BY rowid LIMIT ?", limit);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_THAT(first->photos.ids(), ElementsAre(1, 3));
  EXPECT_EQ(first->rows, 2u);
}

TEST_F(PhotoSetSql, PhotoInTestsTheBoundSetAndRefusesNone) {
  for (int64_t id = 1; id <= 200; ++id) add_photo(id);
  const PhotoSet held({7, 70, 150, 999});
  auto stmt = conn.prepare("SELECT id FROM photo WHERE photo_in(?, id) ORDER BY id");
  ASSERT_TRUE(stmt) << stmt.error().text();
  bind_photo_set(*stmt, 1, held);
  auto ids = collect_rows(*stmt, [](const Row& r) { return r.int64(0); });
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_THAT(*ids, ElementsAre(7, 70, 150));

  // A value bound in place of a set is no set: the statement fails rather
  // than passing or turning away every photo.
  auto unbound = conn.prepare("SELECT count(*) FROM photo WHERE photo_in(?, id)");
  ASSERT_TRUE(unbound);
  unbound->bind(1, int64_t{7});
  auto stepped = unbound->step();
  ASSERT_FALSE(stepped);
  EXPECT_THAT(stepped.error().text(), ::testing::HasSubstr("no photo set bound"));
}

}  // namespace
}  // namespace morvel::db
