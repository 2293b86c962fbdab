#include "db/photo_hold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/collections.h"
#include "db/face.h"
#include "db/index_fixture.h"
#include "db/lib.h"
#include "db/tags.h"
#include "db/text.h"
#include "db/walk_rows.h"

namespace morvel::db {
namespace {

// Photo 2 of folder 1 carries everything the person can give a photo:
// their tag and one read from the file, the second place of three in a
// memory in its own order, a face in the group named "Anna" and a face
// refused the group named "Ben". Its walk then does not see it. Every time
// is counted from `now`, the test's own clock.
class PhotoHoldTest : public IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/lib', 0)");
    for (int id : {1, 2, 3}) photo(id, "/lib/p" + std::to_string(id) + ".jpg", "x'0" + std::to_string(id) + "'", now);
    exec("UPDATE photo SET faced_at = 77, last_walk = 1 WHERE id = 2");
    ASSERT_TRUE(tag_photo(conn, 2, "beach"));
    const int64_t xmp = *tag_id_for(conn, "from the file").value();
    exec("INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (2, " + std::to_string(xmp) + ", 1)");
    memory = *create_collection(conn, "Holiday", 0);
    const std::vector<int64_t> members = {1, 2, 3};
    ASSERT_TRUE(add_to_collection(conn, memory, members, 0));
    ASSERT_TRUE(set_collection_order(conn, memory, CollectionSort::Own));
    ASSERT_TRUE(write_collection_positions(conn, memory, members));
    exec("INSERT INTO face_group (id, name) VALUES (10, 'Anna'), (11, 'Ben'), (12, NULL)");
    exec("INSERT INTO photo_face (id, photo_id, x, y, width, height, score, codes, scale, group_id, model, "
         "source_width, source_height) VALUES (100, 2, 1, 2, 30, 40, 0.9, x'0102', 0.5, 10, 1, 640, 480), "
         "(101, 2, 5, 6, 20, 20, 0.8, x'0304', 0.25, 12, 1, 640, 480)");
    exec("INSERT INTO face_rejected (face_id, group_id) VALUES (101, 11)");
  }

  void photo(int64_t id, const std::string& path, const std::string& hash, int64_t first_seen) {
    exec("INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, hash, first_seen_at, last_walk) "
         "VALUES (" + std::to_string(id) + ", 1, '" + path + "', 'n', 'jpg', 1, 0, " + hash + ", " +
         std::to_string(first_seen) + ", 2)");
  }

  void retire_photo_2() {
    auto retired = retire_unwalked_photos(conn, 1, 2, now);
    ASSERT_TRUE(retired) << retired.error().text();
    EXPECT_EQ(*retired, 1);
  }
  int64_t give_back(int64_t at) {
    auto given = give_back_held_person_data(conn, at);
    EXPECT_TRUE(given) << given.error().text();
    return given.value_or(-1);
  }

  std::vector<std::string> tags(int64_t id) {
    auto read = tags_of_photo(conn, id);
    EXPECT_TRUE(read) << read.error().text();
    std::vector<std::string> out;
    for (const PhotoTag& t : read.value_or(std::vector<PhotoTag>{}))
      out.push_back(t.name + (t.source == TagSource::User ? "" : " (file)"));
    return out;
  }
  std::vector<int64_t> memory_order() { return *collection_order_ids(conn, memory, CollectionSort::Own); }
  std::string faces(int64_t id) {
    return conn
        .query_text("SELECT group_concat(x || ':' || hex(codes) || ':' || coalesce(g.name, '-') || ':' || "
                    "coalesce((SELECT group_concat(r.group_id) FROM face_rejected r WHERE r.face_id = f.id), '-'), "
                    "' ') FROM (SELECT * FROM photo_face WHERE photo_id = " + std::to_string(id) +
                    " ORDER BY x) f LEFT JOIN face_group g ON g.id = f.group_id")
        ->value_or("");
  }

  const int64_t now = 1'700'000'000;
  int64_t memory = 0;
};

TEST_F(PhotoHoldTest, APhotoOfTheSameContentTakesBackWhatThePersonGaveAcrossARestart) {
  retire_photo_2();
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold"), 1);
  EXPECT_EQ(memory_order(), (std::vector<int64_t>{1, 3}));

  // The agent stops and starts again.
  conn = Connection();
  conn = std::move(*open_index_with_key(path(), nullptr));
  // Photos of the same content appear; the one that arrived last takes it.
  // One seen for the first time more than a day before the retirement
  // was in the library all along, and one that carries the person's own
  // data already is left as it is.
  photo(20, "/lib/z.jpg", "x'02'", now);
  photo(21, "/lib/y.jpg", "x'02'", now + 60);
  photo(22, "/lib/old.jpg", "x'02'", now - kHoldSeconds - 1);
  photo(23, "/lib/tagged.jpg", "x'02'", now);
  ASSERT_TRUE(tag_photo(conn, 23, "own"));
  photo(24, "/lib/other.jpg", "x'09'", now);

  EXPECT_EQ(give_back(now + 3600), 1);
  EXPECT_EQ(tags(21), std::vector<std::string>{"beach"}) << "what the file says is read from the file again";
  EXPECT_EQ(memory_order(), (std::vector<int64_t>{1, 21, 3})) << "in its place";
  EXPECT_EQ(faces(21), "1:0102:Anna:- 5:0304:-:11");
  EXPECT_EQ(count("SELECT faced_at FROM photo WHERE id = 21"), 77) << "its faces are not searched for again";
  for (int64_t untouched : {20, 22, 24}) {
    EXPECT_TRUE(tags(untouched).empty()) << untouched;
    EXPECT_EQ(faces(untouched), "") << untouched;
  }
  EXPECT_EQ(tags(23), std::vector<std::string>{"own"});
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold_face"), 0);
  EXPECT_EQ(give_back(now + 3600), 0);
}

TEST_F(PhotoHoldTest, WhatWasHeldADayGoesAndNothingIsHeldForPhotosWithoutThePersonsData) {
  retire_photo_2();
  EXPECT_EQ(give_back(now + kHoldSeconds), 0);
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold"), 1) << "held for a day, not longer";
  photo(20, "/lib/late.jpg", "x'02'", now + kHoldSeconds + 1);
  EXPECT_EQ(give_back(now + kHoldSeconds + 1), 0);
  EXPECT_TRUE(tags(20).empty());
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold_tag"), 0);

  // Photo 1 carries only its place in the memory; without it, nothing.
  ASSERT_TRUE(remove_from_collection(conn, memory, std::vector<int64_t>{1}));
  exec("UPDATE photo SET last_walk = 1 WHERE id = 1");
  EXPECT_EQ(*retire_unwalked_photos(conn, 1, 2, now), 1);
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold"), 0);
}

// A retirement that fails (the disk full, the agent killed) is tried
// again by the next walk: it must not hold the photo's data twice, or two
// copies of its content would take it.
TEST_F(PhotoHoldTest, ARetirementThatFailsHoldsNothing) {
  exec("CREATE TEMP TRIGGER refused BEFORE DELETE ON photo BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
       "END");
  EXPECT_FALSE(retire_unwalked_photos(conn, 1, 2, now));
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold_tag"), 0);
  exec("DROP TRIGGER refused");

  retire_photo_2();
  photo(20, "/lib/copy-1.jpg", "x'02'", now);
  photo(21, "/lib/copy-2.jpg", "x'02'", now);
  EXPECT_EQ(give_back(now), 1);
  EXPECT_EQ(tags(20), std::vector<std::string>{"beach"});
  EXPECT_TRUE(tags(21).empty());
}

// A copy of a photo of a named person has its face grouped with that
// person as soon as its faces are found: no data the person gave it, so it
// still takes back what they gave the photo it copies, and a photo an
// editor renames over another photo's name gives way to the photo's row.
TEST_F(PhotoHoldTest, AFaceGroupedWithANamedPersonIsNoDataOfThePersons) {
  const auto grouped_with_anna = [&](int64_t id) {
    exec("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, group_id, model) VALUES (" +
         std::to_string(id) + ", 1, 2, 30, 40, 0.9, x'0102', 0.5, 10, 1)");
  };
  retire_photo_2();
  photo(20, "/lib/copy.jpg", "x'02'", now);
  grouped_with_anna(20);
  EXPECT_EQ(give_back(now), 1);
  EXPECT_EQ(tags(20), std::vector<std::string>{"beach"});
  EXPECT_EQ(memory_order(), (std::vector<int64_t>{1, 20, 3}));

  // The copy, set aside by an edited photo renamed over its name.
  exec("UPDATE photo SET path = 'set-aside:20/lib/copy.jpg', last_walk = 1 WHERE id = 20");
  photo(21, "/lib/copy.jpg", "NULL", now);
  grouped_with_anna(21);
  auto retired = retire_set_aside_photos(conn, 1, 2, now);
  ASSERT_TRUE(retired) << retired.error().text();
  EXPECT_EQ(*retired, 1);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE id = 21"), 0);
  EXPECT_EQ(*conn.query_text("SELECT path FROM photo WHERE id = 20"), "/lib/copy.jpg");
  EXPECT_EQ(tags(20), std::vector<std::string>{"beach"});
}

TEST_F(PhotoHoldTest, AHeldFaceFollowsItsPersonMergedIntoAnother) {
  retire_photo_2();
  ASSERT_TRUE(merge_face_groups(conn, 10, 11));
  photo(20, "/lib/back.jpg", "x'02'", now);
  EXPECT_EQ(give_back(now), 1);
  EXPECT_EQ(faces(20), "1:0102:Ben:- 5:0304:-:11");
}

TEST_F(PhotoHoldTest, ForgettingFacesForgetsTheHeldFacesToo) {
  retire_photo_2();
  ASSERT_TRUE(forget_faces(conn));
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold_face"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM photo_hold_face_rejected"), 0);

  photo(20, "/lib/back.jpg", "x'02'", now);
  EXPECT_EQ(give_back(now), 1);
  EXPECT_EQ(tags(20), std::vector<std::string>{"beach"});
  EXPECT_EQ(faces(20), "");
  EXPECT_EQ(count("SELECT faced_at IS NULL FROM photo WHERE id = 20"), 1) << "its faces are searched for";
}

}  // namespace
}  // namespace morvel::db
