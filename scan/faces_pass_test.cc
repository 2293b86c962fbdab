#include "scan/faces_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/testing/temp_dir.h"
#include "db/content_fixture.h"
#include "db/face.h"
#include "db/lib.h"
#include "db/rows.h"
#include "db/settings.h"
#include "scan/testing/face_models.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using db::SqlValue;

class FacesPass : public db::testing::IndexTest {
 protected:
  static void SetUpTestSuite() { testing::need_runtime(); }

  void SetUp() override {
    IndexTest::SetUp();
    folder_ = add_folder(dir_.path().string());
    models_folder_ = testing::face_models_folder(dir_.path(), "detector", "recogniser");
    auto loaded = load_face_models(models_folder_);
    ASSERT_TRUE(loaded) << loaded.error().text();
    models_ = std::move(*loaded);
    ASSERT_TRUE(db::set_setting(conn, db::kFacesFind, "1"));
  }

  // An indexed photo waiting for faces: a black 640 × 480 picture with a
  // white 32-pixel square (a face to the stand-in detector) per position.
  int64_t photo(std::vector<std::array<int, 3>> squares = {{64, 96, 32}}) {
    const std::string path = (dir_.path() / ("p" + std::to_string(++photos_) + ".png")).string();
    testing::squares_photo(path, "640x480", squares);
    const int64_t id = add_photo(folder_, path);
    EXPECT_TRUE(conn.execute("UPDATE photo SET indexed_at = 1, faced_at = NULL WHERE id = ?1", std::vector<SqlValue>{id}));
    return id;
  }
  int64_t faces_of(int64_t photo_id) { return count("SELECT count(*) FROM photo_face WHERE photo_id = ?1", {photo_id}); }
  bool faced(int64_t photo_id) {
    return count("SELECT count(*) FROM photo WHERE id = ?1 AND faced_at IS NOT NULL", {photo_id}) == 1;
  }
  Result<PassReport> run_pass_with(const std::function<void(PassWork<std::vector<PhotoFace>>&)>& adjust) {
    FaceWrites writes;
    PassWork<std::vector<PhotoFace>> work = faces_pass_work(cache(), models_, writes);
    work.pool = [] { return nullptr; };  // analysed in order, on this thread
    adjust(work);
    return run_pass(conn, control_, work);
  }
  fs::path cache() const { return dir_.path() / "cache"; }

  morvel::testing::TempDir dir_;
  fs::path models_folder_;
  FaceModels models_;
  IndexControl control_;
  int64_t folder_ = 0;
  int photos_ = 0;
};

TEST_F(FacesPass, FacesAreStoredInOrderAndThePhotoMarkedDone) {
  const int64_t two = photo({{64, 96, 32}, {320, 256, 64}}), none = photo({});
  auto report = run_faces_pass(conn, cache(), models_, control_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{2, 0}));
  EXPECT_TRUE(faced(two));
  EXPECT_TRUE(faced(none));
  EXPECT_EQ(faces_of(none), 0);
  // Best first, so the first face has the lower id; everything as found.
  auto rows = conn.prepare("SELECT x, y, width, height, model, source_width, source_height, length(codes), "
                           "group_id IS NULL FROM photo_face WHERE photo_id = ?1 ORDER BY id");
  ASSERT_TRUE(rows);
  rows->bind(1, two);
  auto found = db::collect_rows(*rows, [](const db::Row& r) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> row;
    for (int c = 0; c < 9; ++c) {
      MORVEL_TRY(int64_t value, r.int64(c));
      row.push_back(value);
    }
    return row;
  });
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, (std::vector<std::vector<int64_t>>{{64, 96, 32, 32, 1, 640, 480, 512, 1},
                                                      {320, 256, 64, 64, 1, 640, 480, 512, 1}}));
}

// Passed again, a photo loses its old faces first, and with them their
// groups and rejections.
TEST_F(FacesPass, APhotoPassedAgainLosesItsOldFacesFirst) {
  const int64_t p = photo();
  ASSERT_TRUE(conn.exec("INSERT INTO face_group (id, name) VALUES (7, 'Ann'), (8, NULL)"));
  ASSERT_TRUE(conn.execute("INSERT INTO photo_face (id, photo_id, x, y, width, height, score, codes, scale, group_id, "
                           "model) VALUES (100, ?1, 0, 0, 5, 5, 0.9, x'01', 1.0, 7, 1)",
                           std::vector<SqlValue>{p}));
  ASSERT_TRUE(db::reject_face(conn, 100, 8));
  auto report = run_faces_pass(conn, cache(), models_, control_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(count("SELECT count(*) FROM photo_face WHERE id = 100"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM face_rejected"), 0);
  EXPECT_EQ(faces_of(p), 1);
  EXPECT_EQ(count("SELECT count(*) FROM photo_face WHERE group_id IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM face_group"), 2);  // groups are the regrouping's to prune
}

TEST_F(FacesPass, APhotoThatCannotBeReadIsRecordedAndLeftAlone) {
  const int64_t good = photo(), bad = photo();
  fs::remove(conn.query_text("SELECT path FROM photo WHERE id = ?1", std::vector<SqlValue>{bad})->value());
  auto report = run_faces_pass(conn, cache(), models_, control_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{1, 1}));
  EXPECT_TRUE(faced(good));
  EXPECT_FALSE(faced(bad));
  auto message = conn.query_text("SELECT message FROM scan_error WHERE photo_id = ?1 AND pass = 'faces'",
                                 std::vector<SqlValue>{bad});
  ASSERT_TRUE(message && *message);
  EXPECT_THAT(**message, ::testing::HasSubstr(" for faces: "));
  // The next pass finds nothing to do.
  EXPECT_EQ(*run_faces_pass(conn, cache(), models_, control_), (PassReport{0, 0}));
}

// A drive unplugged before its photos' faces were found (and with no
// thumbnail to find them in): they wait for it, rather than being given up
// for good while the walk keeps them unchanged.
TEST_F(FacesPass, PhotosOfAFolderAwayWaitForIt) {
  const int64_t home = photo();
  const fs::path drive = dir_.path() / "drive";
  fs::create_directories(drive);
  const int64_t drive_folder = add_folder(drive.string());
  testing::squares_photo(drive / "d.png", "640x480", {{64, 96, 32}});
  const int64_t away = add_photo(drive_folder, (drive / "d.png").string());
  ASSERT_TRUE(conn.execute("UPDATE photo SET indexed_at = 1, faced_at = NULL WHERE id = ?1", std::vector<SqlValue>{away}));
  fs::rename(drive, dir_.path() / "unplugged");

  auto report = run_faces_pass(conn, cache(), models_, control_, {drive_folder});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{1, 0}));
  EXPECT_TRUE(faced(home));
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0) << "nothing recorded against the drive's photo";

  fs::rename(dir_.path() / "unplugged", drive);
  report = run_faces_pass(conn, cache(), models_, control_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(faced(away)) << "once back, its faces are found";
  EXPECT_EQ(faces_of(away), 1);
}

// A face the recogniser cannot describe fails its photo, recorded under
// "faces", rather than leaving the photo done with a face missing for good.
TEST_F(FacesPass, AFaceTheRecogniserCannotDescribeFailsItsPhoto) {
  auto loaded = load_face_models(testing::face_models_folder(dir_.path(), "detector", "recogniser-nan"));
  ASSERT_TRUE(loaded) << loaded.error().text();  // a grey trial crop embeds
  const int64_t with_face = photo(), without = photo({});
  auto report = run_faces_pass(conn, cache(), *loaded, control_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{1, 1}));
  EXPECT_TRUE(faced(without));
  EXPECT_FALSE(faced(with_face));
  EXPECT_EQ(count("SELECT count(*) FROM photo_face"), 0);
  auto message = conn.query_text("SELECT message FROM scan_error WHERE photo_id = ?1 AND pass = 'faces'",
                                 std::vector<SqlValue>{with_face});
  ASSERT_TRUE(message && *message);
  EXPECT_EQ(**message, "face model returned a value that is not a number");
}

TEST_F(FacesPass, APhotoDeletedWhileAnalysedLeavesNothing) {
  const int64_t kept = photo(), gone = photo();
  auto other = db::open_index_with_key(file("index.db"), nullptr);
  ASSERT_TRUE(other);
  auto report = run_pass_with([&](PassWork<std::vector<PhotoFace>>& work) {
    work.analyse = [&, analyse = work.analyse](const PendingPhoto& p) {
      if (p.id == gone) {
        EXPECT_TRUE(other->execute("DELETE FROM photo WHERE id = ?1", std::vector<SqlValue>{gone}));
      }
      return analyse(p);
    };
  });
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{1, 0}));
  EXPECT_TRUE(faced(kept));
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0);
}

// Face finding switched off while a batch is being written: the photos not
// written yet store nothing, stay waiting, keep any failure row and count
// neither as done nor as failed, and the pass ends with that batch instead
// of selecting the same photos again.
TEST_F(FacesPass, SwitchedOffDuringABatchTheRestWaitAndThePassEnds) {
  control_.busy = 1;  // batches of 8
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(photo());
  std::atomic<int> analysed{0};
  auto report = run_pass_with([&](PassWork<std::vector<PhotoFace>>& work) {
    work.analyse = [&, analyse = work.analyse](const PendingPhoto& p) {
      ++analysed;
      return analyse(p);
    };
    work.write = [&, write = work.write](db::Connection& c, const PendingPhoto& p, const std::vector<PhotoFace>& f) {
      auto written = write(c, p, f);
      // After the first photo, in the batch's own transaction.
      EXPECT_TRUE(db::set_setting(c, db::kFacesFind, "0"));
      EXPECT_TRUE(c.execute("INSERT INTO scan_error (photo_id, pass, message, failed_at, attempts) "
                            "VALUES (?1, 'faces', 'earlier', 0, 1)",
                            std::vector<SqlValue>{ids[5]}));
      return written;
    };
  });
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{1, 0}));
  EXPECT_EQ(analysed.load(), 8);
  EXPECT_TRUE(faced(ids[0]));
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_FALSE(faced(ids[i])) << i;
    EXPECT_EQ(faces_of(ids[i]), 0) << i;
  }
  EXPECT_EQ(count("SELECT count(*) FROM scan_error WHERE photo_id = ?1 AND pass = 'faces'", {ids[5]}), 1);
}

}  // namespace
}  // namespace morvel::scan
