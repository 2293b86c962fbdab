#include "search/lib.h"

#include <gtest/gtest.h>

#include <limits>

#include "db/index_fixture.h"

namespace morvel::search {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(CandidateCap, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(candidate_cap(0, 10), 120u);
  EXPECT_EQ(candidate_cap(100, 30), 130u);
  EXPECT_EQ(candidate_cap(kMax, 10), kMax);
  EXPECT_EQ(candidate_cap(10, kMax), kMax);
}

class RunSearch : public db::IndexFixture {
 protected:
  std::vector<int64_t> ids(const SearchOutcome& out) {
    std::vector<int64_t> v;
    for (const SearchHit& h : out.hits) v.push_back(h.row.id);
    return v;
  }
  static SearchRequest page(uint64_t limit, uint64_t offset = 0, db::PhotoFilter filter = {}) {
    SearchRequest r;
    r.filter = std::move(filter);
    r.limit = limit;
    r.offset = offset;
    return r;
  }
  SearchOutcome run(const SearchRequest& req) {
    auto out = run_search(conn, nullptr, "anything", req);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : SearchOutcome{};
  }
};

TEST_F(RunSearch, FilterAppliedNewestFirstAndPaged) {
  add_photo(1, "jpg", "100");
  add_photo(2, "png", "300");
  add_photo(3, "jpg", "NULL", 1, 200'000'000'000);  // no capture time: the file time, 200 s
  add_photo(4, "jpg", "300");                        // same time as 2: the larger id first

  SearchOutcome all = run(page(10));
  EXPECT_EQ(ids(all), (std::vector<int64_t>{4, 2, 3, 1}));
  EXPECT_EQ(all.matched, 4u);
  EXPECT_FALSE(all.capped);
  for (const SearchHit& h : all.hits) EXPECT_TRUE(h.reasons.empty());

  db::PhotoFilter jpeg;
  jpeg.formats = {"jpeg"};
  EXPECT_EQ(ids(run(page(10, 0, jpeg))), (std::vector<int64_t>{4, 3, 1}));

  SearchOutcome second = run(page(2, 1));
  EXPECT_EQ(ids(second), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(second.matched, 4u);

  SearchOutcome none = run(page(0));
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.matched, 4u);
}

TEST_F(RunSearch, CountStopsAtTheCapAndHugeNumbersStayBounded) {
  exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/f1', 0)");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130) "
       "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, first_seen_at) "
       "SELECT i, 1, '/f/p' || i || '.jpg', 'p' || i || '.jpg', 'jpg', 1, 0, i, 0 FROM n");

  SearchOutcome first = run(page(10));
  EXPECT_EQ(first.matched, 120u);
  EXPECT_TRUE(first.capped);
  EXPECT_EQ(first.hits.front().row.id, 130);

  SearchOutcome deep = run(page(20, 120));
  EXPECT_EQ(deep.matched, 130u);
  EXPECT_FALSE(deep.capped);  // 140 were wanted
  EXPECT_EQ(ids(deep).size(), 10u);

  SearchOutcome far = run(page(10, kMax));
  EXPECT_TRUE(far.hits.empty());
  EXPECT_EQ(far.matched, 130u);
  EXPECT_FALSE(far.capped);

  SearchOutcome wide = run(page(kMax, 125));
  EXPECT_EQ(ids(wide), (std::vector<int64_t>{5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace morvel::search
