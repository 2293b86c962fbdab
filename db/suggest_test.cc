#include "db/suggest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/content_fixture.h"

namespace morvel::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IndexTest;

constexpr int64_t D = 19000;  // a day well after 1970

class Suggest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    folder = add_folder("/lib");
  }
  // `n` photos with EXIF capture times on `day` (a minute apart from `minute`),
  // labelled with the place when one is given.
  std::vector<int64_t> shots(int64_t day, int n, std::optional<std::string> place = std::nullopt, int minute = 0,
                             std::string source = "exif") {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      int64_t id = add_photo(folder, "/lib/" + std::to_string(++photos) + ".jpg", day * 86400 + (minute + i) * 60);
      EXPECT_TRUE(conn.execute("UPDATE photo SET captured_source = ?2 WHERE id = ?1",
                               std::vector<SqlValue>{id, source}));
      if (place) {
        EXPECT_TRUE(conn.execute("INSERT INTO photo_place (photo_id, city) VALUES (?1, ?2)",
                                 std::vector<SqlValue>{id, *place}));
      }
      ids.push_back(id);
    }
    return ids;
  }
  // A library whose home is Leeds: five quiet days there.
  void home() {
    for (int d = 0; d < 5; ++d) shots(D - 100 + 10 * d, 8, "Leeds");
  }
  std::vector<std::string> keys() {
    auto s = memory_suggestions(conn);
    EXPECT_TRUE(s) << s.error().text();
    std::vector<std::string> out;
    if (s) {
      for (const auto& m : *s) out.push_back(m.key);
    }
    return out;
  }
  static std::string key(std::string_view kind, int64_t a, int64_t b) {
    return std::string(kind) + ":" + std::to_string(a) + ":" + std::to_string(b);
  }
  int64_t folder = 0;
  int photos = 0;
};

TEST_F(Suggest, TripsAreDaysAwayJoinedAcrossShortGaps) {
  struct Case {
    std::vector<int64_t> days;  // ten photos in Rome on each
    std::vector<std::string> expected;  // newest first
  };
  const std::vector<Case> cases = {
      {{D, D + 3, D + 6}, {key("trip", D, D + 6)}},
      {{D, D + 4}, {key("trip", D + 4, D + 4), key("trip", D, D)}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.exec("DELETE FROM photo"));
    home();
    for (int64_t day : c.days) shots(day, 10, "Rome");
    EXPECT_EQ(keys(), c.expected);
  }
}

TEST_F(Suggest, TripShapeAndWhatJoinsIt) {
  home();
  // A day at home ends the trip; an unlabelled day in between neither joins nor ends it.
  auto rome = shots(D, 4, "Rome");
  auto loose = shots(D + 1, 2);
  auto more = shots(D + 2, 2, "Rome");
  shots(D + 3, 5, "Leeds");
  shots(D + 5, 5, "Rome");  // five photos alone are too few
  auto s = memory_suggestions(conn);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->size(), 1u);
  const auto& trip = (*s)[0];
  EXPECT_EQ(trip.key, key("trip", D, D + 2));
  EXPECT_EQ(trip.kind, SuggestionKind::Trip);
  EXPECT_EQ(trip.place, "Rome");
  EXPECT_EQ(trip.start, D * 86400);
  EXPECT_EQ(trip.end, (D + 2) * 86400 + 60);
  // The unlabelled photos of the days the trip covers are taken in, in capture order.
  std::vector<int64_t> all = rome;
  all.insert(all.end(), loose.begin(), loose.end());
  all.insert(all.end(), more.begin(), more.end());
  EXPECT_EQ(trip.photos, all);
}

TEST_F(Suggest, TripSpanLimit) {
  for (int64_t span : {44, 45}) {
    ASSERT_TRUE(conn.exec("DELETE FROM photo"));
    home();
    // Stops every three days keep the trip open across the span.
    for (int64_t d = 0; d < span; d += 3) shots(D + d, 1, "Rome");
    shots(D + span, 1, "Rome");
    EXPECT_EQ(keys().size(), span == 44 ? 1u : 0u) << span;
  }
}

TEST_F(Suggest, BusyDaysNeedThreeTimesTheMedianAndAtMostThreeDays) {
  // Quiet days of 10 photos (the median stays 10): a day needs 30 to be busy.
  for (int d = 0; d < 20; ++d) shots(D + 10 * d, 10);
  shots(D + 500, 29);
  EXPECT_THAT(keys(), IsEmpty());
  shots(D + 600, 30);
  EXPECT_THAT(keys(), ElementsAre(key("day", D + 600, D + 600)));

  // Three busy days in a row make one suggestion, four make none.
  for (int d = 0; d < 3; ++d) shots(D + 700 + d, 30);
  for (int d = 0; d < 4; ++d) shots(D + 800 + d, 30);
  EXPECT_THAT(keys(), ElementsAre(key("day", D + 700, D + 702), key("day", D + 600, D + 600)));
}

TEST_F(Suggest, BusyDayAtHomeHasNoPlaceAndTripsHideBusyDays) {
  home();
  shots(D - 50, 25, "Leeds");  // busy (the threshold is 3 × 8), but at home it carries no place
  shots(D, 30, "Rome");
  shots(D + 1, 2, "Rome");
  auto s = memory_suggestions(conn);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].key, key("trip", D, D + 1));  // the busy Rome day is inside the trip
  EXPECT_EQ((*s)[1].key, key("day", D - 50, D - 50));
  EXPECT_EQ((*s)[1].place, std::nullopt);
}

TEST_F(Suggest, OnlyExifTimesCount) {
  shots(D, 30, std::nullopt, 0, "mtime");
  EXPECT_THAT(keys(), IsEmpty());
}

TEST_F(Suggest, MostlyRememberedTripsAreNotOffered) {
  home();
  auto trip = shots(D, 10, "Rome");
  ASSERT_TRUE(conn.exec("INSERT INTO collection (id, name, created_at) VALUES (1, 'Rome', 0)"));
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(conn.execute("INSERT INTO collection_photo (collection_id, photo_id, added_at) VALUES (1, ?1, 0)",
                             std::vector<SqlValue>{trip[i]}));
  }
  EXPECT_EQ(keys().size(), 1u);
  ASSERT_TRUE(conn.execute("INSERT INTO collection_photo (collection_id, photo_id, added_at) VALUES (1, ?1, 0)",
                           std::vector<SqlValue>{trip[7]}));
  EXPECT_THAT(keys(), IsEmpty());
}

TEST_F(Suggest, PeopleOnEnoughOfThePhotos) {
  home();
  auto trip = shots(D, 12, "Rome");
  const auto person = [&](const std::string& name, int on) {
    ASSERT_TRUE(conn.execute("INSERT INTO face_group (name) VALUES (?1)", std::vector<SqlValue>{name}));
    int64_t g = conn.last_insert_rowid();
    for (int i = 0; i < on; ++i) {
      // Two faces on one photo still count that photo once.
      for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(conn.execute("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, "
                                 "group_id) VALUES (?1, 0, 0, 1, 1, 1.0, x'01', 1.0, ?2)",
                                 std::vector<SqlValue>{trip[i], g}));
      }
    }
  };
  person("Cy", 3);   // 3 of 12 is below 0.3 × 12
  person("Bo", 4);
  person("Al", 4);
  person("Di", 6);
  auto s = memory_suggestions(conn);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 1u);
  EXPECT_THAT((*s)[0].people, ElementsAre("Di", "Al", "Bo"));
}

TEST_F(Suggest, DismissedKeysStayAwayUntilTheSpanChanges) {
  home();
  shots(D, 10, "Rome");
  ASSERT_EQ(keys(), std::vector<std::string>{key("trip", D, D)});
  ASSERT_TRUE(dismiss_suggestion(conn, key("trip", D, D)));
  ASSERT_TRUE(dismiss_suggestion(conn, key("trip", D, D)));  // again only renews
  EXPECT_THAT(keys(), IsEmpty());
  shots(D + 1, 2, "Rome");
  EXPECT_EQ(keys(), std::vector<std::string>{key("trip", D, D + 1)});
  EXPECT_EQ(count("SELECT count(*) FROM suggestion_dismissed"), 1);
}

TEST_F(Suggest, AtMostFortyNewestFirst) {
  // Fifty busy days a week apart among more quiet days, no places: fifty
  // day candidates.
  ASSERT_TRUE(conn.exec("BEGIN"));
  for (int d = 0; d < 50; ++d) shots(D + 7 * d, 20);
  for (int d = 0; d < 51; ++d) shots(D + 7 * d + 3, 1);
  ASSERT_TRUE(conn.exec("COMMIT"));
  auto s = memory_suggestions(conn);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), kMaxSuggestions);
  EXPECT_EQ(s->front().key, key("day", D + 7 * 49, D + 7 * 49));
  EXPECT_EQ(s->back().key, key("day", D + 7 * 10, D + 7 * 10));
}

TEST(DayNumber, RoundsTowardsMinusInfinity) {
  EXPECT_EQ(day_number(0), 0);
  EXPECT_EQ(day_number(86399), 0);
  EXPECT_EQ(day_number(86400), 1);
  EXPECT_EQ(day_number(-1), -1);
  EXPECT_EQ(day_number(-86400), -1);
  EXPECT_EQ(day_number(-86401), -2);
}

}  // namespace
}  // namespace morvel::db
