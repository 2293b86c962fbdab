/*
 * Tests for the photo queries. filter_clauses is checked as pure SQL text and bound values, and
 * the LIKE pattern helpers are checked on their own. Everything else runs against a real index
 * that the IndexFixture-based Photos fixture fills through add_photo and exec. Most filter fields
 * are tested twice: once for the exact clause they append and once for which photos that clause
 * keeps, so a change to a clause's text shows up in both places.
 */
#include "db/photos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/index_fixture.h"
#include "db/rows.h"

namespace morvel::db {
namespace {

using ::testing::ElementsAre;

// One row of the table test: the filter, the SQL it must append, the values in binding order, and
// which of the two colour query forms to ask for (Set unless a case says otherwise).
struct FilterCase {
  const char* name;
  PhotoFilter filter;
  std::string text;
  std::vector<SqlValue> values;
  ColourTest colour = ColourTest::Set;
};

TEST(FilterClauses, GivesTheSqlAndBindingsOfEachField) {
  // Each date bound appears twice, with the same value bound to both placeholders: once in the
  // plain captured_at comparison and once in the one that falls back to mtime_ns turned into
  // seconds. A date case therefore always carries two bindings per bound.
  const std::string kFrom = " AND p.captured_at >= ? AND coalesce(p.captured_at, p.mtime_ns / 1000000000) >= ?";
  const std::string kTo = " AND p.captured_at <= ? AND coalesce(p.captured_at, p.mtime_ns / 1000000000) <= ?";
  const std::string kColour =
      " AND p.id IN (SELECT c.photo_id FROM photo_colour c WHERE c.bucket = ? AND c.coverage >= ?)";
  // The EachPhoto form asks the same question as kColour through a correlated EXISTS instead of an
  // IN over the whole colour table; both bind the bucket, then the coverage.
  const std::string kColourEachPhoto =
      " AND EXISTS (SELECT 1 FROM photo_colour c WHERE c.photo_id = p.id AND c.bucket = ? AND c.coverage >= ?)";
  // An empty filter appends nothing. Coverage defaults to 0.15, and a float share is widened
  // exactly, so 0.3f binds as 0.30000001192092896, not 0.3. "jpeg" expands to jpg and jpeg and
  // "heic" to heic and heif, while "bmp" and the upper-case "JPEG" are dropped; a list with
  // nothing known adds no clause at all. "faces no" and "face count" also require faced_at. The
  // last case pins the order in which clauses are appended.
  const std::vector<FilterCase> cases = {
      {"empty", {}, "", {}},
      {"from", {.captured_from = 100}, kFrom, {int64_t{100}, int64_t{100}}},
      {"range", {.captured_from = 100, .captured_to = 200}, kFrom + kTo,
       {int64_t{100}, int64_t{100}, int64_t{200}, int64_t{200}}},
      {"months", {.months = {6, 7, 8}},
       " AND CAST(strftime('%m', p.captured_at, 'unixepoch') AS INTEGER) IN (?,?,?)",
       {int64_t{6}, int64_t{7}, int64_t{8}}},
      {"folder and excluded", {.folder = 3, .excluded_folders = {4, 5}},
       " AND p.folder_id = ? AND p.folder_id NOT IN (?,?)", {int64_t{3}, int64_t{4}, int64_t{5}}},
      {"colour default coverage", {.colour = 3}, kColour, {int64_t{3}, 0.15}},
      {"colour coverage widened from f32", {.colour = 3, .colour_coverage = 0.3f}, kColour,
       {int64_t{3}, 0.30000001192092896}},
      {"colour tested photo by photo", {.colour = 3}, kColourEachPhoto, {int64_t{3}, 0.15}, ColourTest::EachPhoto},
      {"text yes", {.has_text = true}, " AND EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id)", {}},
      {"text no", {.has_text = false}, " AND NOT EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id)", {}},
      {"faces yes", {.has_faces = true}, " AND EXISTS (SELECT 1 FROM photo_face f WHERE f.photo_id = p.id)", {}},
      {"faces no", {.has_faces = false},
       " AND p.faced_at IS NOT NULL AND NOT EXISTS (SELECT 1 FROM photo_face f WHERE f.photo_id = p.id)", {}},
      {"collection", {.collection = 9},
       " AND EXISTS (SELECT 1 FROM collection_photo cp WHERE cp.collection_id = ? AND cp.photo_id = p.id)",
       {int64_t{9}}},
      {"face count", {.face_count = 2},
       " AND p.faced_at IS NOT NULL AND (SELECT count(*) FROM photo_face f WHERE f.photo_id = p.id) = ?",
       {int64_t{2}}},
      {"formats", {.formats = {"jpeg", "bmp", "heic"}}, " AND p.ext IN (?,?,?,?)",
       {std::string("jpg"), std::string("jpeg"), std::string("heic"), std::string("heif")}},
      {"unknown formats only", {.formats = {"bmp", "JPEG"}}, "", {}},
      {"order of fields", {.captured_to = 9, .months = {1}, .folder = 2, .has_text = true, .formats = {"gif"}},
       kTo + " AND CAST(strftime('%m', p.captured_at, 'unixepoch') AS INTEGER) IN (?)" + " AND p.folder_id = ?" +
           " AND EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id)" + " AND p.ext IN (?)",
       {int64_t{9}, int64_t{9}, int64_t{1}, int64_t{2}, std::string("gif")}},
  };
  // Both text and values are compared, so a clause whose placeholders drift from its bindings
  // fails here even when the SQL text still matches.
  for (const auto& c : cases) {
    FilterSql sql = filter_clauses(c.filter, c.colour);
    EXPECT_EQ(sql.text, c.text) << c.name;
    EXPECT_EQ(sql.values, c.values) << c.name;
  }
}

// escape_like puts a backslash before %, _ and backslash. The pattern cursor walks every word of
// every list in turn and skips the empty list b. It trims spaces, including the no-break space
// U+00A0, lowers non-ASCII letters such as É, escapes each word and wraps it in %.
TEST(LikePatterns, EscapeAndTrimLowerEachWordOfEachList) {
  EXPECT_EQ(escape_like("50%_off\\"), "50\\%\\_off\\\\");
  const std::vector<std::string> a = {" Beach ", "ÉTÉ_1"}, b = {}, c = {"\u00a0Straße%"};
  LikePatterns p{{a, b, c}};
  std::vector<SqlValue> got;
  while (auto v = next_like_pattern(p)) got.push_back(*v);
  EXPECT_THAT(got, ElementsAre(SqlValue(std::string("%beach%")), SqlValue(std::string("%été\\_1%")),
                               SqlValue(std::string("%straße\\%%"))));
}

class Photos : public IndexFixture {};

// photo_rows answers in the order of the asked ids. The 5 asked twice comes back twice as equal
// rows, and 99, which has no photo, is left out, so four ids give three rows.
TEST_F(Photos, RowsKeepTheAskedOrderAndDuplicates) {
  add_photo(2, "png", "1000");
  add_photo(5);
  // Only photo 2 gets a hash and dimensions, so photo 5's NULL hash can be checked to read back as
  // nullopt.
  exec("UPDATE photo SET hash = zeroblob(32), width = 4, height = 3, captured_source = 'exif' WHERE id = 2");
  const int64_t ids[] = {5, 2, 5, 99};
  auto rows = photo_rows(conn, ids);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, 5);
  EXPECT_EQ((*rows)[1].id, 2);
  EXPECT_EQ((*rows)[2], (*rows)[0]);
  const PhotoRow& two = (*rows)[1];
  EXPECT_EQ(two.path, "/f/p2.png");
  EXPECT_EQ(two.hash, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(two.captured_at, 1000);
  EXPECT_EQ(two.captured_source, "exif");
  EXPECT_EQ(two.width, 4);
  EXPECT_EQ((*rows)[0].hash, std::nullopt);
  // An empty id list gives an empty list, and photo_row answers nullopt for an id with no photo
  // rather than failing.
  EXPECT_TRUE(photo_rows(conn, {})->empty());
  EXPECT_EQ(photo_row(conn, 99).value(), std::nullopt);
  EXPECT_EQ(photo_row(conn, 2).value(), two);
}

// The table is declared without column types, so SQLite keeps the 42 in path as an integer;
// reading it as text fails instead of converting.
TEST_F(Photos, AColumnOfTheWrongTypeFailsTheRead) {
  exec("CREATE TABLE loose (id, path, name, size_bytes, hash, captured_at, captured_source, width, height, "
       "orientation, mtime_ns)");
  exec("INSERT INTO loose VALUES (1, '/a', 'a', 1, NULL, NULL, NULL, NULL, NULL, NULL, 0),"
       " (2, 42, 'b', 1, NULL, NULL, NULL, NULL, NULL, NULL, 0)");
  // kPhotoColumns names its columns through the alias p, so the loose table is aliased the same
  // way.
  auto stmt = conn.prepare("SELECT " + std::string(kPhotoColumns) + " FROM loose p ORDER BY id");
  ASSERT_TRUE(stmt);
  auto rows = collect_photo_rows(*stmt);
  // The first row reads fine, yet the second row's failure makes the whole read an error rather
  // than a shorter list; the text is the one Row::wrong_type builds.
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "Invalid column type Integer at index: 1, name: path");
}

TEST_F(Photos, FilterPhotoIdsKeepsListOrderAndAppliesConditions) {
  add_photo(1, "jpg", "1000");
  add_photo(2, "heic", "2000");
  add_photo(3, "png", "NULL");
  exec("INSERT INTO photo_text (photo_id, text, lines, confidence) VALUES (2, 'x', 1, 1)");
  exec("INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) VALUES (1, 0, 255, 0.3, 3),"
       " (2, 0, 255, 0.2, 3)");
  // The list holds a duplicate (2) and an id with no photo (7), to show which of them each filter
  // keeps.
  const int64_t ids[] = {3, 2, 1, 2, 7};
  EXPECT_THAT(*filter_photo_ids(conn, {}, ids), ElementsAre(3, 2, 1, 2, 7));  // no filter, no query
  // Photo 3 is png, so only jpg and heic pass; both copies of 2 stay, in list order.
  EXPECT_THAT(*filter_photo_ids(conn, {.formats = {"jpeg", "heic"}}, ids), ElementsAre(2, 1, 2));
  // Photo 1 is dated before 1500. Photo 3 has no captured_at, and the plain captured_at comparison
  // is never true for NULL, so it is dropped too.
  EXPECT_THAT(*filter_photo_ids(conn, {.captured_from = 1500}, ids), ElementsAre(2, 2));
  // Photo 2's colour covers only 0.2, under the asked 0.25, so only photo 1 remains.
  EXPECT_THAT(*filter_photo_ids(conn, {.colour = 3, .colour_coverage = 0.25f}, ids), ElementsAre(1));
  // Both colour forms run as raw SQL over every photo to show they pick the same set, "1".
  // group_concat yields one text row, which is NULL when nothing passes, hence the two-level
  // optional check.
  for (ColourTest form : {ColourTest::Set, ColourTest::EachPhoto}) {
    FilterSql f = filter_clauses({.colour = 3, .colour_coverage = 0.25f}, form);
    auto stmt = conn.prepare("SELECT group_concat(p.id) FROM photo p WHERE 1 = 1" + f.text);
    ASSERT_TRUE(stmt) << stmt.error().text();
    stmt->bind_all(f.values);
    auto ids = first_row(*stmt, [](const Row& r) { return r.opt_text(0); });
    ASSERT_TRUE(ids && *ids) << static_cast<int>(form);
    EXPECT_EQ(**ids, std::optional<std::string>("1")) << static_cast<int>(form);
  }
  // Photo 2 is the one with text; 7 has no photo and is dropped even though it has no text.
  EXPECT_THAT(*filter_photo_ids(conn, {.has_text = false}, ids), ElementsAre(3, 1));
  EXPECT_TRUE(filter_photo_ids(conn, {.folder = 8}, ids)->empty());
  // An empty id list gives an empty answer whatever the filter.
  EXPECT_TRUE(filter_photo_ids(conn, {.folder = 1}, {})->empty());
}

// Photo 1 and photo 2^40 each have two colour rows in bucket 3, so a count that joined colour rows
// would count them twice; each must count once.
TEST_F(Photos, CountsEachPassingPhotoOnce) {
  add_photo(1, "jpg", "1000");
  add_photo(2, "heic", "2000");
  add_photo(3, "png", "3000");
  add_photo(4, "jpg", "4000", 2);
  add_photo(int64_t{1} << 40, "jpg", "5000");  // an id far past the others
  // Photos 1 and 2^40 have two colours in bucket 3; photo 2's falls short of 0.15.
  exec("INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) VALUES (1, 0, 255, 0.5, 3),"
       " (1, 1, 254, 0.3, 3), (2, 0, 255, 0.1, 3), (3, 0, 255, 0.9, 3), (4, 0, 255, 0.4, 3), (4, 1, 1, 0.4, 5),"
       " (1099511627776, 0, 255, 0.5, 3), (1099511627776, 1, 255, 0.2, 3)");
  struct Case {
    const char* name;
    PhotoFilter filter;
    uint64_t photos;
  };
  // Bucket 3 at the default 0.15 passes photos 1, 3, 4 and 2^40 but not 2 (0.1), giving 4. At
  // 0.45, photo 4's 0.4 drops out, giving 3. Photo 4 was added with 2 as its fourth argument and
  // falls outside folder 1. captured_from 2500 keeps photos 3, 4 and 2^40. "jpeg" matches the
  // three jpg photos.
  const Case cases[] = {
      {"no filter", {}, 5},
      {"a colour alone", {.colour = 3}, 4},
      {"a colour with its share", {.colour = 3, .colour_coverage = 0.45f}, 3},
      {"a colour no photo has", {.colour = 9}, 0},
      {"a colour and a folder", {.folder = 1, .colour = 3}, 3},
      {"a colour and a date", {.captured_from = 2500, .colour = 3}, 3},
      {"a format", {.formats = {"jpeg"}}, 3},
  };
  for (const Case& c : cases) {
    auto n = count_photos(conn, c.filter);
    ASSERT_TRUE(n) << c.name << ": " << n.error().text();
    EXPECT_EQ(*n, c.photos) << c.name;
  }
}

// Photo 1 has a NULL faced_at, so every face condition skips it, even "no faces" and a face count
// of 0.
TEST_F(Photos, FaceConditionsNeedTheFacesPass) {
  add_photo(1);  // not yet searched for faces
  add_photo(2);
  add_photo(3);
  exec("UPDATE photo SET faced_at = 1 WHERE id IN (2, 3)");
  exec("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale) VALUES "
       "(3, 0, 0, 1, 1, 1, x'00', 1), (3, 0, 0, 1, 1, 1, x'00', 1)");
  const int64_t ids[] = {1, 2, 3};
  // has_text=false alone would keep photo 1, but has_faces=false also requires faced_at. That
  // leaves only photo 2, since photo 3 has two faces.
  EXPECT_THAT(*filter_photo_ids(conn, {.has_text = false, .has_faces = false}, ids), ElementsAre(2));
  EXPECT_THAT(*filter_photo_ids(conn, {.has_faces = true}, ids), ElementsAre(3));
  // A face count of 0 keeps photo 2 but not photo 1, whose face search has not run.
  EXPECT_THAT(*filter_photo_ids(conn, {.face_count = 0}, ids), ElementsAre(2));
  EXPECT_THAT(*filter_photo_ids(conn, {.face_count = 2}, ids), ElementsAre(3));
}

TEST_F(Photos, MonthsAndCollectionsFilter) {
  add_photo(1, "jpg", "1719792000");  // 2024-07-01
  add_photo(2, "jpg", "1704067200");  // 2024-01-01
  exec("INSERT INTO collection (id, name, created_at) VALUES (4, 'Trip', 0);"
       "INSERT INTO collection_photo (collection_id, photo_id, added_at) VALUES (4, 2, 0)");
  const int64_t ids[] = {1, 2};
  // strftime reads the month in UTC from the captured_at seconds. Photo 1 falls in July, among the
  // summer months asked; photo 2 falls in January.
  EXPECT_THAT(*filter_photo_ids(conn, {.months = {6, 7, 8}}, ids), ElementsAre(1));
  EXPECT_THAT(*filter_photo_ids(conn, {.collection = 4}, ids), ElementsAre(2));
}

// Days are whole 86400-second spans since the epoch, rounded down, so -10 falls on day -1, not day
// 0. A photo with no captured_at is dated by its mtime_ns in nanoseconds.
TEST_F(Photos, DatesCountPerDayNewestFirst) {
  add_photo(1, "jpg", std::to_string(86400 * 10 - 60));  // day 9, 23:59
  add_photo(2, "jpg", std::to_string(86400 * 10 + 60));  // day 10, 00:01
  add_photo(3, "jpg", std::to_string(86400 * 10 + 120));
  add_photo(4, "jpg", "-10");                            // before 1970: day -1
  add_photo(5, "jpg", "NULL", 1, int64_t{86400} * 3 * 1000000000);  // dated by its file time: day 3
  EXPECT_THAT(*photo_dates(conn, {}), ElementsAre(DayCount{10, 2}, DayCount{9, 1}, DayCount{3, 1}, DayCount{-1, 1}));
  // captured_from 0 drops day -1. It also drops photo 5, whose NULL captured_at fails the plain
  // comparison even though its file time is after 0.
  EXPECT_THAT(*photo_dates(conn, {.captured_from = 0}),
              ElementsAre(DayCount{10, 2}, DayCount{9, 1}));
}

TEST_F(Photos, ColoursComeInRankOrder) {
  add_photo(1);
  exec("INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) VALUES (1, 1, 16, 0.25, 2),"
       " (1, 0, 255, 0.5, 3)");
  // Rank 1 was inserted first, yet rows come back by rank, so the order does not depend on
  // insertion.
  EXPECT_THAT(*photo_colours(conn, 1), ElementsAre(ColourRow{255, 0.5, 3}, ColourRow{16, 0.25, 2}));
  // A photo with no colour rows gives an empty list, not an error.
  EXPECT_TRUE(photo_colours(conn, 2)->empty());
}

}  // namespace
}  // namespace morvel::db
