// Photos read before picture hashes were kept get theirs in upkeep, from
// their smallest thumbnail, equal to what the index pass writes: batch by
// batch from where the run got to, each photo looked at once, and nothing
// written once none is left.
#include "agent/upkeep/pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/testing/log_capture.h"
#include "agent/upkeep/testing/job_fixture.h"
#include "scan/index.h"
#include "scan/testing/images.h"
#include "scan/thumbs.h"
#include "scan/walk.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

class PictureRunTest : public testing::UpkeepJobTest {
 protected:
  void SetUp() override {
    UpkeepJobTest::SetUp();
    fs::create_directories(library());
    ASSERT_TRUE(conn.exec("INSERT INTO folder (id, path, added_at) VALUES (1, '" + library().string() + "', 0)"));
  }

  fs::path library() const { return dir.path() / "library"; }

  // A detailed picture of its own (a camera's photo, as JPEG keeps none of
  // it exactly), `size` as stored, with the EXIF orientation given.
  void photo(const std::string& name, const std::string& size, int seed, int orientation = 1) {
    const fs::path file = library() / name;
    scan::testing::magick({"-seed", std::to_string(seed), "-size", size, "plasma:", file.string()});
    scan::testing::run_program({"/usr/bin/exiftool", "-q", "-overwrite_original", "-n",
                                "-Orientation=" + std::to_string(orientation), file.string()});
  }

  // Walks the library and runs the index pass over it.
  void index_photos() {
    scan::Report report;
    ASSERT_TRUE(scan::walk_folder(conn, 1, 1, library(), report));
    scan::IndexControl control;
    auto indexed = scan::run_index_pass(conn, cache(), nullptr, control);
    ASSERT_TRUE(indexed) << indexed.error().text();
    ASSERT_EQ(indexed->failed, 0u);
  }

  // Each photo's picture hash by name, in name order ("-" for none).
  std::string pictures() {
    return conn
        .query_text("SELECT group_concat(name || '=' || iif(picture_hash IS NULL, '-', hex(picture_hash)), ' ') "
                    "FROM (SELECT * FROM photo ORDER BY name)")
        ->value_or("");
  }
  int64_t id_of(const std::string& name) { return count("SELECT id FROM photo WHERE name = '" + name + "'"); }

  PictureBatch batch(int64_t limit) {
    auto done = hash_pictures_batch(conn, cache(), limit);
    EXPECT_TRUE(done) << done.error().text();
    return done.value_or(PictureBatch{});
  }
};

void expect_batch(const PictureBatch& got, int64_t hashed, int64_t passed_over, bool done) {
  EXPECT_EQ(got.hashed, hashed);
  EXPECT_EQ(got.passed_over, passed_over);
  EXPECT_EQ(got.done, done);
}

TEST_F(PictureRunTest, PhotosReadBeforeHashesWereKeptGetTheirThumbnailsAndEachIsLookedAtOnce) {
  photo("a.jpg", "640x480", 1);
  photo("b.jpg", "400x300", 2, 6);  // turned: shown 300 wide, as its smallest thumbnail is
  photo("c.jpg", "200x150", 3);     // narrower than the smallest thumbnail
  photo("d.jpg", "640x480", 4);
  photo("e.jpg", "640x480", 5);
  index_photos();
  if (HasFatalFailure()) return;
  const std::string written = pictures();
  ASSERT_EQ(written.find('-'), std::string::npos) << written;
  ASSERT_EQ(count("SELECT orientation FROM photo WHERE name = 'b.jpg'"), 6);

  // As a release that kept no picture hashes left them; d's thumbnails were
  // trimmed away since; e was read again meanwhile, by the pass.
  ASSERT_TRUE(conn.exec("UPDATE photo SET picture_hash = NULL WHERE name <> 'e.jpg'"));
  const auto d_hash = conn.query_text("SELECT lower(hex(hash)) FROM photo WHERE name = 'd.jpg'")->value_or("");
  for (uint32_t width : scan::kIndexWidths)
    fs::remove(cache() / d_hash.substr(0, 2) / (d_hash + "-" + std::to_string(width) + ".jpg"));

  // Two at a time in the order of their ids, whichever that is.
  std::vector<int64_t> ids;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) ids.push_back(id_of(name));
  std::sort(ids.begin(), ids.end());
  PictureBatch all;
  for (size_t second : {1, 3}) {
    const PictureBatch got = batch(2);
    EXPECT_EQ(got.hashed + got.passed_over, 2);
    EXPECT_FALSE(got.done);
    EXPECT_EQ(setting(db::kPicturesHashedThrough), std::to_string(ids[second]));
    all.hashed += got.hashed;
    all.passed_over += got.passed_over;
  }
  expect_batch(all, 3, 1, false);
  expect_batch(batch(2), 0, 0, true);
  EXPECT_EQ(setting(db::kPicturesHashedThrough), std::to_string(count("SELECT max(id) FROM photo")));

  std::string want = written;
  const size_t d_at = want.find("d.jpg=") + 6;
  want.replace(d_at, want.find(' ', d_at) - d_at, "-");
  EXPECT_EQ(pictures(), want);

  // A later start: d is not looked at again, and nothing is written.
  auto other = db::open_index(index());
  ASSERT_TRUE(other);
  const auto version = other->query_int64("PRAGMA data_version")->value_or(-1);
  expect_batch(batch(2), 0, 0, true);
  EXPECT_EQ(other->query_int64("PRAGMA data_version")->value_or(-1), version) << "the index was written";
}

TEST_F(PictureRunTest, TheRunWaitsWhileIndexingIsPausedAndEndsOnceNoPhotoIsLeft) {
  photo("a.jpg", "640x480", 1);
  index_photos();
  if (HasFatalFailure()) return;
  const std::string written = pictures();
  ASSERT_TRUE(conn.exec("UPDATE photo SET picture_hash = NULL"));
  agent::testing::LogCapture logs("morvel_agent::upkeep");

  begin_pictures(job());
  control.set_paused(true);
  tend_pictures(job(), PictureRun::Clock::now());
  EXPECT_EQ(pictures(), "a.jpg=-");
  ASSERT_TRUE(job().pictures);

  control.set_paused(false);
  tend_pictures(job(), PictureRun::Clock::now());
  EXPECT_EQ(pictures(), written);
  EXPECT_FALSE(job().pictures);
  auto ended = logs.with_message("photos read before picture hashes were kept have theirs");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("hashed"), "1");
  EXPECT_EQ(ended[0].field("passed_over"), "0");
}

}  // namespace
}  // namespace morvel::agent
