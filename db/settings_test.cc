/*
 * Tests the settings table on an IndexFixture: absent against empty values, upserts keeping one
 * row, the faces switch with and without a stored value, and which texts the thumbnail cap
 * accepts.
 */
#include "db/settings.h"

#include <gtest/gtest.h>

#include "db/index_fixture.h"

namespace morvel::db {
namespace {

using Settings = IndexFixture;

TEST_F(Settings, AbsentDiffersFromEmptyAndUpsertKeepsOneRow) {
  EXPECT_EQ(get_setting(conn, "voice.input").value(), std::nullopt);
  // An empty string is stored as a row and reads back as "", not as absent.
  ASSERT_TRUE(set_setting(conn, "voice.input", ""));
  EXPECT_EQ(get_setting(conn, "voice.input").value(), std::optional<std::string>(""));
  ASSERT_TRUE(set_setting(conn, "voice.input", "USB mic"));
  EXPECT_EQ(get_setting(conn, "voice.input").value(), std::optional<std::string>("USB mic"));
  EXPECT_EQ(count("SELECT count(*) FROM setting"), 1);
  ASSERT_TRUE(delete_setting(conn, "voice.input"));
  EXPECT_EQ(get_setting(conn, "voice.input").value(), std::nullopt);
}

TEST_F(Settings, FacesFindFollowsStoredValueElseEarlierFaces) {
  EXPECT_FALSE(*faces_find_enabled(conn));  // fresh library, never asked
  add_photo(1);
  exec("UPDATE photo SET faced_at = 5 WHERE id = 1");
  EXPECT_TRUE(*faces_find_enabled(conn));  // faces from an earlier run
  // Once a value is stored it wins over the earlier faces, and only "1" means on.
  for (auto [value, on] : {std::pair{"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"", false}}) {
    ASSERT_TRUE(set_setting(conn, kFacesFind, value));
    EXPECT_EQ(*faces_find_enabled(conn), on) << value;
  }
}

TEST_F(Settings, ThumbnailCapReadsOnlyPlainUnsignedDecimals) {
  EXPECT_EQ(*thumbnail_cap(conn), 0u);
  // Plain digits, a leading "+" and exactly UINT64_MAX are accepted. One past UINT64_MAX, an
  // exponent, a minus sign, a space, empty text and a lone "+" all read as 0.
  const std::pair<const char*, uint64_t> cases[] = {
      {"5000", 5000}, {"+5000", 5000}, {"18446744073709551615", UINT64_MAX}, {"5e3", 0}, {"-5", 0},
      {" 5", 0}, {"18446744073709551616", 0}, {"", 0}, {"+", 0}};
  for (auto [text, want] : cases) {
    ASSERT_TRUE(set_setting(conn, kThumbnailsCap, text));
    EXPECT_EQ(*thumbnail_cap(conn), want) << text;
  }
}

}  // namespace
}  // namespace morvel::db
