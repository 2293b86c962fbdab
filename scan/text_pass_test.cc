#include "scan/text_pass.h"

#include <gtest/gtest.h>

#include "db/index_fixture.h"
#include "platform/testing/ext4_image.h"
#include "platform/testing/file_access.h"
#include "scan/testing/ocr_models.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// An index whose photos the index pass has done, and one engine per kind
// of recogniser, loaded once for the suite.
class TextPassTest : public db::IndexFixture {
 protected:
  static void SetUpTestSuite() {
    load_test_runtime();
    models_ = new morvel::testing::TempDir;
    const fs::path stand_ins = models_->path() / "ab";
    fs::create_directories(stand_ins);
    write_stand_in(stand_ins / kTextDetectorFile, "detector");
    write_stand_in(stand_ins / kTextRecogniserFile, "recogniser", {"10", "1:0.9,0:0.9,2:0.8"});
    write_text(stand_ins / kCharacterDictionaryFile, letters_dictionary(8));
    ab_ = load(stand_ins);

    const fs::path failing = models_->path() / "failing";
    fs::create_directories(failing);
    fs::copy_file(stand_ins / kTextDetectorFile, failing / kTextDetectorFile);
    write_stand_in(failing / kTextRecogniserFile, "failing");
    write_text(failing / kCharacterDictionaryFile, letters_dictionary(8));
    failing_ = load(failing);

    put_real_ocr_models(models_->path() / "real");
    real_ = load(models_->path() / "real");
  }
  static void TearDownTestSuite() {
    delete ab_;
    delete failing_;
    delete real_;
    delete models_;
  }
  static OcrEngine* load(const fs::path& models) {
    auto engine = load_ocr_engine(models);
    EXPECT_TRUE(engine) << engine.error().text();
    return engine ? new OcrEngine(std::move(*engine)) : nullptr;
  }

  void SetUp() override {
    IndexFixture::SetUp();
    ASSERT_TRUE(ab_ && failing_ && real_);
  }

  // An indexed photo whose file is a copy of `source` (paths are unique).
  int64_t indexed_photo(int64_t id, const fs::path& source) {
    const fs::path file = dir.path() / ("photo-" + std::to_string(id) + source.extension().string());
    fs::copy_file(source, file);
    add_photo(id);
    exec("UPDATE photo SET path = '" + file.string() + "', indexed_at = 1 WHERE id = " + std::to_string(id));
    return id;
  }

  // A white PNG, with a black box when `box`.
  fs::path drawing(const std::string& name, bool box) {
    const fs::path path = dir.path() / name;
    std::vector<std::string> args = {"/usr/bin/convert", "-size", "300x200", "xc:white", "-fill", "black"};
    if (box) args.insert(args.end(), {"-draw", "rectangle 20,20 200,60"});
    args.insert(args.end(), {"-type", "TrueColor", path.string()});
    auto ran = morvel::testing::run_tool(args);
    EXPECT_TRUE(ran) << ran.error().text();
    return path;
  }

  PassReport pass(const OcrEngine& engine) {
    auto report = run_text_pass(conn, engine, control);
    EXPECT_TRUE(report) << report.error().text();
    return report.value_or(PassReport{99, 99});
  }

  std::string text_of(int64_t id) {
    return conn.query_text("SELECT text || '|' || lines || '|' || round(confidence, 3) FROM photo_text "
                           "WHERE photo_id = " + std::to_string(id))
        ->value_or("none");
  }
  int64_t matches(const std::string& word) {
    return count("SELECT count(*) FROM photo_text_fts WHERE photo_text_fts MATCH '" + word + "'");
  }
  bool texted(int64_t id) {
    return count("SELECT count(*) FROM photo WHERE texted_at > 0 AND id = " + std::to_string(id)) == 1;
  }

  IndexControl control;
  static morvel::testing::TempDir* models_;
  static OcrEngine *ab_, *failing_, *real_;
};
morvel::testing::TempDir* TextPassTest::models_ = nullptr;
OcrEngine* TextPassTest::ab_ = nullptr;
OcrEngine* TextPassTest::failing_ = nullptr;
OcrEngine* TextPassTest::real_ = nullptr;

TEST_F(TextPassTest, TextIsStoredReplacedInPlaceOrForgotten) {
  const int64_t blank = indexed_photo(1, drawing("blank.png", false));
  const int64_t changed = indexed_photo(2, drawing("box.png", true));
  const int64_t fresh = indexed_photo(3, dir.path() / "box.png");
  // Text read before each photo's file changed.
  exec("INSERT INTO photo_text (photo_id, text, lines, confidence) VALUES (1, 'old harbour', 1, 0.9), "
       "(2, 'old lighthouse', 1, 0.9)");
  // Not indexed yet, or given up on: not the pass's to read.
  add_photo(4);
  const int64_t given_up = indexed_photo(5, dir.path() / "box.png");
  exec("INSERT INTO scan_error (photo_id, pass, message, failed_at, attempts) VALUES (5, 'text', 'earlier', 0, 1)");

  EXPECT_EQ(pass(*ab_), (PassReport{3, 0}));

  // No text: the old row and its words are gone.
  EXPECT_EQ(text_of(blank), "none");
  EXPECT_EQ(matches("harbour"), 0);
  // Read again: the row replaced in place and the full-text index with it.
  EXPECT_EQ(text_of(changed), "ab|1|0.85");
  EXPECT_EQ(matches("lighthouse"), 0);
  EXPECT_EQ(text_of(fresh), "ab|1|0.85");
  EXPECT_EQ(count("SELECT count(*) FROM photo_text_fts WHERE photo_text_fts MATCH 'ab' AND rowid IN (2, 3)"), 2);
  for (int64_t id : {blank, changed, fresh}) EXPECT_TRUE(texted(id)) << id;
  EXPECT_FALSE(texted(4));
  EXPECT_FALSE(texted(given_up));
  EXPECT_EQ(text_of(given_up), "none");

  // Nothing is left to do.
  EXPECT_EQ(pass(*ab_), (PassReport{0, 0}));
}

TEST_F(TextPassTest, APhotoThatCannotBeReadIsRecordedUnderTextAndNotSelectedAgain) {
  const fs::path broken = dir.path() / "broken.jpg";
  write_text(broken, "not a photo");
  indexed_photo(1, broken);
  const std::string broken_copy = (dir.path() / "photo-1.jpg").string();
  indexed_photo(2, drawing("box.png", true));
  const int64_t blank = indexed_photo(3, drawing("blank.png", false));

  // The broken file fails; so does the box with a recogniser that cannot
  // run, while the blank photo (nothing to recognise) is done.
  EXPECT_EQ(pass(*failing_), (PassReport{1, 2}));
  EXPECT_EQ(count("SELECT count(*) FROM scan_error WHERE pass = 'text' AND attempts = 1 AND photo_id IN (1, 2)"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE texted_at IS NULL AND id IN (1, 2)"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM photo_text"), 0);
  EXPECT_TRUE(texted(blank));
  EXPECT_NE(conn.query_text("SELECT message FROM scan_error WHERE photo_id = 1")->value_or("").find(broken_copy),
            std::string::npos);

  // Failed photos stay out of the pass, even with a recogniser that works.
  EXPECT_EQ(pass(*ab_), (PassReport{0, 0}));
  EXPECT_EQ(count("SELECT count(*) FROM scan_error WHERE attempts = 1"), 2);
}

TEST_F(TextPassTest, APhotoRemovedWhileItsBatchIsReadLeavesNothing) {
  const fs::path box = drawing("box.png", true);
  indexed_photo(1, box);
  const int64_t removed = indexed_photo(2, box);
  auto other = db::open_index_with_key(path(), nullptr);
  ASSERT_TRUE(other) << other.error().text();

  TextWrites writes;
  PassWork<PhotoText> work = text_pass_work(*ab_, writes);
  auto analyse = work.analyse;
  work.analyse = [&](const PendingPhoto& photo) {
    if (photo.id == removed) {
      auto gone = other->exec("DELETE FROM photo WHERE id = 2");
      EXPECT_TRUE(gone) << gone.error().text();
    }
    return analyse(photo);
  };
  auto report = run_pass(conn, control, work);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{1, 0}));
  EXPECT_EQ(text_of(removed), "none");
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0);
  EXPECT_EQ(text_of(1), "ab|1|0.85");
}

// A photo is read only from the file the walk recorded for it. Another at
// its path (a card swapped for one of the same names, a file replaced since
// the walk) is left to the walk: no text, no failure, and the photo stays to
// be read. A drive whose file system keeps no UUID cannot be told from the
// card whose UUID the row names but by its files, as the walk tells them.
TEST_F(TextPassTest, OnlyTheFileTheWalkRecordedIsRead) {
  const fs::path box = drawing("box.png", true);
  const fs::path blank = drawing("blank.png", false);
  // A card (an ext4 file system with a UUID of its own) and a drive that
  // keeps none (a tmpfs); root only.
  const fs::path card = dir.path() / "card", drive = dir.path() / "drive";
  fs::create_directories(card);
  fs::create_directories(drive);
  if (auto m = platform::testing::mount_ext4_image(dir.path() / "card.img", card); !m) GTEST_SKIP() << m.error().text();
  if (auto m = platform::testing::mount_tmpfs(drive); !m) {
    (void)platform::testing::unmount(card);
    GTEST_SKIP() << m.error().text();
  }
  struct Unmount {
    std::vector<fs::path> at;
    ~Unmount() {
      for (const fs::path& p : at) (void)platform::testing::unmount(p);
    }
  } unmount{{card, drive}};
  struct Case {
    const char* name;
    const fs::path* on;         // the folder its file lies in, when not the test's own
    std::string recorded_uuid;  // the file system the row names, if any
    bool replaced;              // the file at its path replaced after the walk
    bool read;
  };
  const Case cases[] = {
      {"the recorded file", nullptr, "", false, true},
      {"another file at its path", nullptr, "", true, false},
      {"on another card of the same names", &card, "another-card", false, false},
      {"on a drive without a UUID that took a card's photo", &drive, "a-card", false, true},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    const int64_t photo = indexed_photo(++id, blank);
    fs::path file = conn.query_text("SELECT path FROM photo WHERE id = " + std::to_string(photo))->value_or("");
    if (c.on) {
      fs::copy_file(file, *c.on / file.filename());
      file = *c.on / file.filename();
      exec("UPDATE photo SET path = '" + file.string() + "' WHERE id = " + std::to_string(photo));
    }
    auto facts = stat_photo_file(file);
    ASSERT_TRUE(facts && *facts) << c.name;
    exec("UPDATE photo SET dev = " + std::to_string((*facts)->dev) + ", ino = " + std::to_string((*facts)->ino) +
         ", born_ns = " + ((*facts)->born_ns ? std::to_string(*(*facts)->born_ns) : "NULL") + ", fs_uuid = " +
         (c.recorded_uuid.empty() ? "NULL" : "'" + c.recorded_uuid + "'") + " WHERE id = " + std::to_string(photo));
    if (c.replaced) {
      fs::copy_file(box, file.string() + ".new");
      fs::rename(file.string() + ".new", file);
    }
  }

  EXPECT_EQ(pass(*ab_), (PassReport{2, 0}));
  id = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(texted(++id), c.read) << c.name;
    EXPECT_EQ(text_of(id), "none") << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0);
}

TEST_F(TextPassTest, TheRealModelsReadARenderedLineAndSearchFindsIt) {
  const fs::path line = dir.path() / "line.jpg";
  render_text(line, "640x100", "Beach 2024 photo");
  const int64_t photo = indexed_photo(1, line);
  const fs::path white = dir.path() / "white.jpg";
  auto made = morvel::testing::run_tool({"/usr/bin/convert", "-size", "640x480", "xc:white", "-type", "TrueColor",
                                         white.string()});
  ASSERT_TRUE(made) << made.error().text();
  const int64_t plain = indexed_photo(2, white);

  EXPECT_EQ(pass(*real_), (PassReport{2, 0}));
  EXPECT_EQ(conn.query_text("SELECT text FROM photo_text WHERE photo_id = 1")->value_or(""), "Beach 2024 photo");
  EXPECT_EQ(count("SELECT lines FROM photo_text WHERE photo_id = 1"), 1);
  EXPECT_EQ(count("SELECT confidence >= 0.5 AND confidence <= 1 FROM photo_text WHERE photo_id = 1"), 1);
  EXPECT_EQ(count("SELECT rowid FROM photo_text_fts WHERE photo_text_fts MATCH 'beach'"), photo);
  EXPECT_EQ(text_of(plain), "none");
  EXPECT_TRUE(texted(photo));
  EXPECT_TRUE(texted(plain));
}

}  // namespace
}  // namespace morvel::scan
