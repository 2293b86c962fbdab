/*
 * Drives the search, timeline, filterChoices, photo and photoDetails methods through a RequestLoop
 * that holds a database, with rows written by raw SQL and replies checked as JSON or as exact
 * reply lines. Helpers add folders, photos and colours, and ids_of reduces a search reply to
 * sorted ids. Some tests install services, such as an upkeep with hidden folders or a counting
 * text-tower loader, before the loop starts. The last tests call photo_filter_from_params and
 * photo_from_row directly to pin down the conversions the methods rely on.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/serve/photo_record.h"
#include "agent/serve/search_filter.h"
#include "agent/upkeep/upkeep.h"
#include "agent/testing/request_loop.h"
#include "search/lib.h"

namespace morvel::agent {
namespace {

using proto::Json;
using testing::RequestLoop;

// 2021-03-10 and 2021-06-10, noon UTC.
constexpr int64_t kMarch = 1615377600;
// Days in the replies are these times divided by 86400.
constexpr int64_t kJune = 1623326400;

// INSERT OR IGNORE lets many photos share a folder without a duplicate-key error; each photo is
// p<id>.<ext> of 100 bytes with the given capture time.
void add_photo(RequestLoop& loop, int64_t id, int64_t captured, int64_t folder = 1, const std::string& ext = "jpg") {
  loop.exec("INSERT OR IGNORE INTO folder (id, path, added_at) VALUES (" + std::to_string(folder) + ", '/f" +
            std::to_string(folder) + "', 0)");
  loop.exec("INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, first_seen_at) "
            "VALUES (" + std::to_string(id) + ", " + std::to_string(folder) + ", '/f/p" + std::to_string(id) + "." +
            ext + "', 'p" + std::to_string(id) + "." + ext + "', '" + ext + "', 100, 0, " + std::to_string(captured) +
            ", 0)");
}

// The rank is the number of colours the photo already has, so the first colour added gets rank 0,
// the next 1, and details list them in that order.
void add_colour(RequestLoop& loop, int64_t photo, int64_t bucket, int64_t rgb = 0x008080, double coverage = 0.5) {
  loop.exec("INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) VALUES (" + std::to_string(photo) +
            ", (SELECT count(*) FROM photo_colour WHERE photo_id = " + std::to_string(photo) + "), " +
            std::to_string(rgb) + ", " + std::to_string(coverage) + ", " + std::to_string(bucket) + ")");
}

// Sorting makes the comparison independent of result order; a reply without photos, such as an
// error, gives an empty list.
std::vector<int64_t> ids_of(const Json& reply) {
  std::vector<int64_t> ids;
  if (!reply.is_object() || !reply.contains("photos")) return ids;
  for (const Json& p : reply["photos"]) ids.push_back(p["id"].get<int64_t>());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// An empty query browses, so only the filter decides which photos match.
Json search(RequestLoop& loop, const Json& filter, uint64_t limit = 10) {
  return loop.call("search", Json{{"query", ""}, {"limit", limit}, {"filter", filter}});
}

// Photo i is captured at second i, so 250 is the newest and comes first.
TEST(SearchMethod, PageIsCappedAt200AndTheReplyHasEveryKey) {
  RequestLoop loop;
  loop.exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/f1', 0)");
  loop.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
            "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, first_seen_at) "
            "SELECT i, 1, '/f/p' || i || '.jpg', 'p' || i || '.jpg', 'jpg', 1, 0, i, 0 FROM n");

  // A query of one space counts as blank and browses like an empty one.
  Json big = loop.call("search", Json{{"query", " "}, {"limit", 500}});
  ASSERT_TRUE(big.contains("photos")) << big;
  EXPECT_EQ(big["photos"].size(), 200u);
  EXPECT_EQ(big["photos"][0]["id"], 250);  // newest first
  EXPECT_EQ(big["matched"], 250);          // browsing counts exactly
  EXPECT_EQ(big["capped"], false);
  EXPECT_EQ(big["months"], Json::array());
  EXPECT_EQ(big["people"], nullptr);
  EXPECT_EQ(big["year"], nullptr);
  EXPECT_EQ(big["when"], "");
  EXPECT_EQ(big["photos"][0]["why"], Json::array());

  // With limit 0 no photos come back, yet matched still counts them.
  Json none = loop.call("search", Json{{"query", ""}, {"limit", 0}});
  EXPECT_EQ(none["photos"], Json::array());
  EXPECT_GT(none["matched"].get<int64_t>(), 0);

  // An offset far past the end gives an empty page rather than an error.
  Json far = loop.call("search", Json{{"query", ""}, {"limit", 10}, {"offset", UINT64_MAX}});
  EXPECT_EQ(far["photos"], Json::array()) << far;
}

// The reply tells what the text was understood to say, and why each photo
// matched with its fused score.
TEST(SearchMethod, RepliesSayWhatWasUnderstoodAndWhyEachPhotoMatched) {
  RequestLoop loop;
  add_photo(loop, 1, 1562760000);  // 2019-07-10
  add_photo(loop, 2, 1531224000);  // 2018-07-10
  add_photo(loop, 3, 1547121600);  // 2019-01-10
  for (const char* row : {"(1, 'summer at the beach', 1, 1)", "(2, 'beach', 1, 1)", "(3, 'summer at the beach', 1, 1)"})
    loop.exec(std::string("INSERT INTO photo_text (photo_id, text, lines, confidence) VALUES ") + row);

  const std::string p1 = R"({"capturedAt":1562760000,"capturedSource":null,"hash":null,"height":null,"id":1,)"
                         R"("name":"p1.jpg","path":"/f/p1.jpg","score":0.016393441706895828,"sizeBytes":100,)"
                         R"("why":["text"],"width":null})";
  const std::string p2 = R"({"capturedAt":1531224000,"capturedSource":null,"hash":null,"height":null,"id":2,)"
                         R"("name":"p2.jpg","path":"/f/p2.jpg","score":0.016393441706895828,"sizeBytes":100,)"
                         R"("why":["text"],"width":null})";
  // "summer 2019" keeps July 2019 (photo 1) and drops January 2019 (photo 3), so matched is 1;
  // "nobody" sets people to 0 and "2018" leaves photo 2; "2 people in the 1990s" matches none and
  // gives year null because a decade is no single year.
  const std::pair<const char*, std::string> cases[] = {
      {"Beach summer 2019", R"("result":{"capped":false,"matched":1,"months":[6,7,8],"people":null,"photos":[)" + p1 +
                                R"(],"when":"summer 2019","year":2019}})"},
      {"nobody, beach 2018", R"("result":{"capped":false,"matched":1,"months":[],"people":0,"photos":[)" + p2 +
                                 R"(],"when":"2018","year":2018}})"},
      {"2 people in the 1990s", R"("result":{"capped":false,"matched":0,"months":[],"people":2,"photos":[],)"
                                R"("when":"1990s","year":null}})"},
  };
  for (const auto& [query, tail] : cases) {
    std::string line = loop.reply_line("search", Json{{"query", query}});
    // The text after the first comma skips the reply id, so only the result is compared.
    EXPECT_EQ(line.substr(line.find(',') + 1), tail) << query;
  }
}

TEST(SearchMethod, ColourWordsFilterByTheirBucket) {
  RequestLoop loop;
  add_photo(loop, 1, kMarch);
  add_colour(loop, 1, 8);  // teal
  add_photo(loop, 2, kMarch);
  add_colour(loop, 2, 3);  // red
  add_photo(loop, 3, kMarch);
  add_colour(loop, 3, 5);  // brown
  add_photo(loop, 4, kMarch);
  // Photo 4 is teal but at 5% coverage, below the default threshold, so only an explicit lower
  // colourCoverage of 0.01 lets it through.
  add_colour(loop, 4, 8, 0x008080, 0.05);  // too little teal

  // Spaces and case are ignored, and related words such as turquoise map to the same bucket.
  EXPECT_EQ(ids_of(search(loop, {{"colour", " Teal "}})), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids_of(search(loop, {{"colour", "TEAL"}})), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids_of(search(loop, {{"colour", "turquoise"}})), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids_of(search(loop, {{"colour", "teal"}, {"colourCoverage", 0.01}})), (std::vector<int64_t>{1, 4}));
  // Chocolate is a dark, dull orange: brown.
  EXPECT_EQ(ids_of(search(loop, {{"colour", "chocolate"}})), (std::vector<int64_t>{3}));
  EXPECT_EQ(ids_of(search(loop, {{"colour", "reddish"}})), (std::vector<int64_t>{2}));
  // A word that names no colour leaves the filter without one.
  EXPECT_EQ(ids_of(search(loop, {{"colour", "golden"}})), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(SearchMethod, MonthsOutsideTheYearAreDropped) {
  RequestLoop loop;
  add_photo(loop, 1, kMarch);
  add_photo(loop, 2, kJune);
  // 0 and 13 are dropped and the repeated 3 keeps March only; {0, 13} leaves no month, so no month
  // filter applies and both photos match.
  EXPECT_EQ(ids_of(search(loop, {{"capturedMonths", {0, 3, 13, 3}}})), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids_of(search(loop, {{"capturedMonths", {0, 13}}})), (std::vector<int64_t>{1, 2}));
  // Repeated without end, a month or a format still filters once.
  EXPECT_EQ(ids_of(search(loop, {{"capturedMonths", Json(std::vector<int>(40000, 3))}})), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids_of(search(loop, {{"formats", Json(std::vector<std::string>(40000, "JPEG"))}})),
            (std::vector<int64_t>{1, 2}));
}

TEST(SearchMethod, PhotosOfAFolderBeingRemovedAreHidden) {
  RequestLoop loop([](Services& in) {
    in.upkeep = std::make_shared<Upkeep>();
    // Folder 2 is hidden, so photo 2 must vanish from search and from the timeline.
    in.upkeep->hidden_folders = {2};
  });
  add_photo(loop, 1, kMarch, 1);
  add_photo(loop, 2, kJune, 2);
  add_photo(loop, 3, kJune + 86400, 1);

  EXPECT_EQ(ids_of(search(loop, Json::object())), (std::vector<int64_t>{1, 3}));
  Json timeline = loop.call("timeline");
  // Only photos 1 and 3 appear, each as [day, 1], with the later day first.
  EXPECT_EQ(timeline, (Json{{"days", {{(kJune + 86400) / 86400, 1}, {kMarch / 86400, 1}}}}));
  Json june = loop.call("timeline", Json{{"filter", {{"capturedMonths", {6}}}}});
  // June keeps only photo 3, since photo 2 in June is hidden.
  EXPECT_EQ(june, (Json{{"days", {{(kJune + 86400) / 86400, 1}}}}));
}

TEST(SearchMethod, TextTowerLoadsOnlyForAQueryWithWords) {
  int loads = 0;
  auto slot = std::make_shared<search::TextTowerSlot>();
  RequestLoop loop([&](Services& in) {
    in.search.text_tower_slot = slot;
    // The loader counts its calls and returns no tower, so every later search with words may try
    // again.
    in.search.load_text_tower = [&](const std::filesystem::path&) {
      ++loads;
      return std::shared_ptr<search::TextTower>();  // no model here
    };
  });
  loop.call("search", Json{{"query", "   "}});
  EXPECT_EQ(loads, 0);
  // A query the search refuses for its size costs no model load either.
  loop.call("search", Json{{"query", std::string(2000, 'a')}});
  EXPECT_EQ(loads, 0);
  // Surrounding spaces are trimmed, and the remaining word triggers the one load.
  loop.call("search", Json{{"query", " beach "}});
  EXPECT_EQ(loads, 1);
}

// A line of megabytes is within what a transport reads, and the search
// refuses its query at once, naming the limits; the next search is answered.
TEST(SearchMethod, AQueryPastTheSizeLimitsIsRefusedAndTheNextIsAnswered) {
  RequestLoop loop;
  add_photo(loop, 1, kMarch);
  loop.exec("INSERT INTO photo_text (photo_id, text, lines, confidence) VALUES (1, 'beach', 1, 0.9)");
  std::string query;
  while (query.size() < (5u << 20)) query += "beach ";
  ASSERT_LT(query.size() + 64, proto::kMaxLineBytes);
  const Json refused = loop.call("search", Json{{"query", query}});
  EXPECT_EQ(RequestLoop::error_of(refused),
            "the query is too long (" + std::to_string(query.size()) +
                " bytes): a search takes at most 64 words and 1024 bytes; shorten it and search again");
  // The refused query leaves the loop working, and the next search finds photo 1.
  EXPECT_EQ(ids_of(loop.call("search", Json{{"query", "beach"}})), std::vector<int64_t>{1});
}

TEST(PhotoMethods, MissingPhotosAnswerNull) {
  RequestLoop loop;
  EXPECT_EQ(loop.call("photo", Json{{"id", 999}}), nullptr);
  EXPECT_EQ(loop.call("photoDetails", Json{{"id", 999}}), nullptr);
}

TEST(PhotoMethods, PhotoAndItsDetails) {
  RequestLoop loop;
  add_photo(loop, 1, kMarch);
  // Orientation 8 swaps the stored 4000x3000, so the photo is shown 3000 wide and 4000 high;
  // zeroblob(32) is 32 zero bytes, shown as 64 '0' hex digits.
  loop.exec("UPDATE photo SET width = 4000, height = 3000, orientation = 8, hash = zeroblob(32) WHERE id = 1");
  add_colour(loop, 1, 8, 0x008080, 0.5);
  // Bucket 42 has no name, so its entry shows name "".
  add_colour(loop, 1, 42, 0x000001, 0.25);
  loop.exec("INSERT INTO collection (id, name, created_at) VALUES (7, 'Trip', 0)");
  loop.exec("INSERT INTO collection_photo (collection_id, photo_id, added_at) VALUES (7, 1, 0)");
  loop.exec("INSERT INTO tag (id, name, fold) VALUES (1, 'Sea', 'sea')");
  // Source 1 is what this test expects to be reported as fromFile true.
  loop.exec("INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (1, 1, 1)");

  Json photo = loop.call("photo", Json{{"id", 1}});
  EXPECT_EQ(photo["width"], 3000);
  EXPECT_EQ(photo["height"], 4000);
  EXPECT_EQ(photo["hash"], std::string(64, '0'));
  EXPECT_EQ(photo["score"], 0.0);

  Json details = loop.call("photoDetails", Json{{"id", 1}});
  ASSERT_TRUE(details.is_object()) << details;
  EXPECT_EQ(details["colours"], (Json{{{"coverage", 0.5}, {"hex", "#008080"}, {"name", "teal"}},
                                      {{"coverage", 0.25}, {"hex", "#000001"}, {"name", ""}}}));
  EXPECT_EQ(details["tags"], (Json{{{"fromFile", true}, {"name", "Sea"}}}));
  EXPECT_EQ(details["memories"], (Json{{{"id", 7}, {"name", "Trip"}}}));
  EXPECT_EQ(details["place"], nullptr);
  EXPECT_EQ(details["text"], nullptr);
  EXPECT_EQ(details["latitude"], nullptr);
  // Eleven keys means every optional field is present, even when null.
  EXPECT_EQ(details.size(), 11u);
}

// Clients compare reply lines byte for byte: keys in byte order, optional
// fields as null, floats with a fraction, integers without one.
TEST(PhotoMethods, ReplyLinesAreExact) {
  RequestLoop loop;
  add_photo(loop, 1, kMarch);
  add_photo(loop, 2, kJune);
  // Orientation 6 also swaps width and height.
  loop.exec("UPDATE photo SET width = 4000, height = 3000, orientation = 6, hash = zeroblob(32), "
            "captured_source = 'exif', gps_lat = 51.5, gps_lon = -0.1, captured_offset_min = 60, "
            "camera_make = 'Cam' WHERE id = 1");
  add_colour(loop, 1, 8, 0x008080, 1.0);
  // Coverage 0.3 becomes 0.30000001192092896 once narrowed to float, and bucket 2 shows as
  // "white".
  add_colour(loop, 1, 2, 0x000001, 0.3);
  // An empty country stays "" while absent district, region and town are null.
  loop.exec("INSERT INTO photo_place (photo_id, city, country) VALUES (1, 'Town', '')");

  const std::string p1 = R"({"capturedAt":1615377600,"capturedSource":"exif","hash":")" + std::string(64, '0') +
                         R"(","height":4000,"id":1,"name":"p1.jpg","path":"/f/p1.jpg","score":0.0,"sizeBytes":100,)"
                         R"("why":[],"width":3000})";
  // Photo 2 is the newer one, so a search with limit 1 returns it.
  const std::string p2 = R"({"capturedAt":1623326400,"capturedSource":null,"hash":null,"height":null,"id":2,)"
                         R"("name":"p2.jpg","path":"/f/p2.jpg","score":0.0,"sizeBytes":100,"why":[],"width":null})";
  const struct {
    const char* method;
    Json params;
    std::string tail;  // the line after {"id":N,
  } cases[] = {
      {"photo", {{"id", 1}}, R"("result":)" + p1 + "}"},
      {"photo", {{"id", 9}}, R"("result":null})"},
      {"photoDetails", {{"id", 1}},
       R"("result":{"cameraMake":"Cam","cameraModel":null,"capturedOffsetMin":60,"colours":[{"coverage":1.0,)"
       R"("hex":"#008080","name":"teal"},{"coverage":0.30000001192092896,"hex":"#000001","name":"white"}],)"
       R"("latitude":51.5,"longitude":-0.1,"memories":[],"place":{"city":"Town","country":"","district":null,)"
       R"("region":null,"town":null},"tags":[],"text":null,"zone":null}})"},
      {"photoDetails", {{"id", 2}},
       R"("result":{"cameraMake":null,"cameraModel":null,"capturedOffsetMin":null,"colours":[],"latitude":null,)"
       R"("longitude":null,"memories":[],"place":null,"tags":[],"text":null,"zone":null}})"},
      {"search", {{"query", ""}, {"limit", 1}},
       R"("result":{"capped":false,"matched":2,"months":[],"people":null,"photos":[)" + p2 +
           R"(],"when":"","year":null}})"},
      {"timeline", nullptr,
       R"("result":{"days":[[)" + std::to_string(kJune / 86400) + ",1],[" + std::to_string(kMarch / 86400) + ",1]]}}"},
      {"Search", nullptr, R"("error":"no such method: Search"})"},
      {"search", nullptr, R"("error":"search needs different parameters: invalid type: null, expected struct SearchParams"})"},
      {"search", {{"filter", nullptr}},
       R"("error":"search needs different parameters: invalid type: null, expected struct FilterParams"})"},
      {"photo", {{"id", "7"}}, R"("error":"photo needs different parameters: invalid type: string \"7\", expected i64"})"},
      {"photo", {{"id", 5.0}}, R"("error":"photo needs different parameters: invalid type: floating point `5.0`, expected i64"})"},
      {"photo", Json::object(), R"("error":"photo needs different parameters: missing field `id`"})"},
  };
  // Wrong method case, null params, a null filter, a string or float id and a missing id each give
  // their own exact error line.
  for (const auto& c : cases) {
    std::string line = loop.reply_line(c.method, c.params);
    EXPECT_EQ(line.substr(line.find(',') + 1), c.tail) << c.method << " " << c.params.dump();
  }
}

// 12 buckets are listed in bucket order, with formats in a fixed order.
TEST(FilterChoices, TwelveColoursInBucketOrderAndFiveFormats) {
  RequestLoop loop;
  Json choices = loop.call("filterChoices");
  ASSERT_EQ(choices["colours"].size(), 12u) << choices;
  EXPECT_EQ(choices["colours"][0], (Json{{"hex", "#000000"}, {"name", "black"}}));
  EXPECT_EQ(choices["colours"][8], (Json{{"hex", "#008080"}, {"name", "teal"}}));
  EXPECT_EQ(choices["colours"][11], (Json{{"hex", "#ffc0cb"}, {"name", "pink"}}));
  EXPECT_EQ(choices["formats"], (Json{"jpeg", "png", "heic", "webp", "gif"}));
}

TEST(FilterConversion, FieldByField) {
  proto::FilterParams p;
  p.captured_months = {0, 3, 13, 3};
  // "tiff" is no known format and "heic " with its trailing space is not accepted, so only "jpeg"
  // remains, lower-cased.
  p.formats = {"JPEG", "tiff", "heic "};
  p.colour = " Teal ";
  db::PhotoFilter f = photo_filter_from_params(p);
  EXPECT_EQ(f.months, (std::vector<uint32_t>{3}));
  EXPECT_EQ(f.formats, (std::vector<std::string>{"jpeg"}));
  EXPECT_EQ(f.colour, 8);
  EXPECT_FALSE(f.colour_coverage);
  EXPECT_TRUE(f.excluded_folders.empty());

  // Each word maps to its bucket or to no colour at all; blank words give none.
  const std::pair<const char*, std::optional<int64_t>> colours[] = {
      {"purple", 10}, {"PINK", 11}, {"chocolate", 5}, {"orange", 4}, {"navy", 9}, {"golden", std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt},
  };
  for (const auto& [word, bucket] : colours) {
    p.colour = word;
    EXPECT_EQ(photo_filter_from_params(p).colour, bucket) << word;
  }
}

TEST(PhotoRecord, ShownSizeAndHash) {
  db::PhotoRow row;
  row.id = 3;
  row.width = 4000;
  row.height = 3000;
  // Orientation 6 swaps the stored 4000x3000, and the hash is shown as lower-case hex, for example
  // {0xab, 0x01} gives "ab01".
  row.orientation = 6;
  row.hash = std::vector<uint8_t>{0xab, 0x01};
  proto::Photo p = photo_from_row(row);
  EXPECT_EQ(p.width, 3000);
  EXPECT_EQ(p.height, 4000);
  EXPECT_EQ(p.hash, "ab01");

  row.height.reset();
  row.hash.reset();
  p = photo_from_row(row);
  // With the height missing the width stays as stored, 4000, unswapped.
  EXPECT_EQ(p.width, 4000);
  EXPECT_FALSE(p.height);
  EXPECT_FALSE(p.hash);
}

}  // namespace
}  // namespace morvel::agent
