/*
 * Tests the place queries on an IndexTest index with one folder, "/lib". photo_at gives a photo an
 * optional position, place writes a photo_place row holding just a town and a zone, and queue
 * lists the ids photos_needing_place returns.
 */
#include "db/place.h"

#include <gtest/gtest.h>

#include "db/content_fixture.h"
#include "db/settings.h"

namespace morvel::db {
namespace {

using testing::IndexTest;

class Places : public IndexTest {
 protected:
  // A missing coordinate is bound as NULL, so a photo can carry one coordinate without the other.
  int64_t photo_at(const std::string& path, std::optional<double> lat, std::optional<double> lon) {
    int64_t id = add_photo(folder, path);
    EXPECT_TRUE(conn.execute("UPDATE photo SET gps_lat = ?2, gps_lon = ?3 WHERE id = ?1",
                             std::vector<SqlValue>{id, lat ? SqlValue(*lat) : SqlValue(), lon ? SqlValue(*lon) : SqlValue()}));
    return id;
  }
  // INSERT OR REPLACE lets a test place a photo again. A photo given no town and no zone still
  // gets a row, standing for a place with no name.
  void place(int64_t photo, std::optional<std::string> town, std::optional<std::string> zone) {
    ASSERT_TRUE(conn.execute(
        "INSERT OR REPLACE INTO photo_place (photo_id, district, town, town_ascii, city, city_ascii, region, "
        "country, zone) VALUES (?1, NULL, ?2, NULL, NULL, NULL, NULL, NULL, ?3)",
        std::vector<SqlValue>{photo, town ? SqlValue(*town) : SqlValue(), zone ? SqlValue(*zone) : SqlValue()}));
  }
  std::vector<int64_t> queue(int64_t limit = 100) {
    std::vector<int64_t> out;
    auto items = photos_needing_place(conn, limit).value();
    for (auto& item : items) out.push_back(item.photo_id);
    return out;
  }
  void SetUp() override {
    IndexTest::SetUp();
    folder = add_folder("/lib");
  }
  int64_t folder = 0;
};

// Of the four photos, only a and b have both coordinates, so only they are queued, in id order;
// the lat-only photo stays out.
TEST_F(Places, NewPlaceDataClearsEveryRowAndRequeues) {
  int64_t a = photo_at("/lib/a.jpg", 51.5, -0.1);
  int64_t b = photo_at("/lib/b.jpg", 48.8, 2.3);
  photo_at("/lib/lat-only.jpg", 10.0, std::nullopt);
  photo_at("/lib/none.jpg", std::nullopt, std::nullopt);

  // No places.build setting exists yet, so the first build clears and answers true.
  EXPECT_TRUE(*reset_places_for_build(conn, "places-v1"));
  EXPECT_EQ(get_setting(conn, kPlacesBuild)->value(), "places-v1");
  EXPECT_EQ(queue(), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(queue(1), (std::vector<int64_t>{a}));
  auto items = photos_needing_place(conn, 1).value();
  EXPECT_DOUBLE_EQ(items[0].lat, 51.5);
  EXPECT_DOUBLE_EQ(items[0].lon, -0.1);

  place(a, "London", "Europe/London");
  // b's all-NULL row still takes it off the queue.
  place(b, std::nullopt, std::nullopt);  // at sea: placed, no name
  EXPECT_TRUE(queue().empty());
  // The same identity keeps both rows; a new one deletes them, and both photos queue again.
  EXPECT_FALSE(*reset_places_for_build(conn, "places-v1"));
  EXPECT_EQ(count("SELECT count(*) FROM photo_place"), 2);
  EXPECT_TRUE(*reset_places_for_build(conn, "places-v2"));
  EXPECT_EQ(count("SELECT count(*) FROM photo_place"), 0);
  EXPECT_EQ(queue(), (std::vector<int64_t>{a, b}));
}

TEST_F(Places, NamesZoneAndCaptureFacts) {
  int64_t a = photo_at("/lib/a.jpg", 51.5, -0.1);
  int64_t sea = photo_at("/lib/sea.jpg", 0, 0);
  int64_t unplaced = photo_at("/lib/u.jpg", 1, 1);
  place(a, "London", "Europe/London");
  place(sea, std::nullopt, std::nullopt);

  EXPECT_EQ(photo_zone(conn, a)->value(), "Europe/London");
  // photo_zone gives nothing both for the sea row, whose zone is NULL, and for the photo with no
  // row.
  EXPECT_FALSE(photo_zone(conn, sea)->has_value());
  EXPECT_FALSE(photo_zone(conn, unplaced)->has_value());
  auto names = photo_place_names(conn, a).value();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->town, "London");
  EXPECT_FALSE(names->city);
  auto at_sea = photo_place_names(conn, sea).value();
  ASSERT_TRUE(at_sea);
  // The sea photo has a row, so its names are present and all empty, unlike the unplaced photo,
  // which gets nothing at all.
  EXPECT_EQ(*at_sea, PlaceNames{});
  EXPECT_FALSE(photo_place_names(conn, unplaced)->has_value());

  ASSERT_TRUE(conn.execute("UPDATE photo SET camera_make = 'Maker', captured_offset_min = -300 WHERE id = ?1",
                           std::vector<SqlValue>{a}));
  auto facts = photo_capture_facts(conn, a).value();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->camera_make, "Maker");
  EXPECT_FALSE(facts->camera_model);
  // gps_lat comes from photo_at; camera_model was never set and reads as nothing.
  EXPECT_EQ(facts->gps_lat, 51.5);
  EXPECT_EQ(facts->captured_offset_min, -300);
  EXPECT_FALSE(photo_capture_facts(conn, 9999)->has_value());
}

}  // namespace
}  // namespace morvel::db
