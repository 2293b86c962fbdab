#include "scan/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "agent/testing/log_capture.h"
#include "db/index_fixture.h"
#include "db/rows.h"
#include "platform/testing/ext4_image.h"
#include "platform/testing/file_access.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;

TEST(WalkNamesTest, PhotoFilesAreToldByTheirExtension) {
  const std::pair<const char*, bool> cases[] = {
      {"IMG_1.JPG", true},      {"a.Heif", true},   {"b.jpeg", true},  {"c.png", true},    {"d.gif", true},
      {"e.webp", true},         {"f.heic", true},   {"/x/y/g.jpg", true}, {"..jpg", true},
      {".jpg", false},          {"notes.txt", false}, {"photo", false}, {"archive.jpg.zip", false},
      {"..", false},            {"a.", false},      {"a.tif", false},  {"a.jp\xE9g", false},
  };
  for (auto [name, photo] : cases) EXPECT_EQ(is_photo_file(name), photo) << name;
}

TEST(WalkNamesTest, FactsComeFromOneLstat) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "Caf\xE9.JPG";
  std::ofstream(file) << "12345";
  auto facts = stat_photo_file(file);
  ASSERT_TRUE(facts && *facts);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ((*facts)->name, "Caf\uFFFD.JPG");
  EXPECT_EQ((*facts)->ext, "jpg");
  EXPECT_EQ((*facts)->size_bytes, 5);
  EXPECT_EQ((*facts)->mtime_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ((*facts)->dev, static_cast<int64_t>(st.st_dev));
  EXPECT_EQ((*facts)->ino, static_cast<int64_t>(st.st_ino));
  struct statx stx {};
  ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx), 0);
  if (stx.stx_mask & STATX_BTIME)
    EXPECT_EQ((*facts)->born_ns, stx.stx_btime.tv_sec * 1'000'000'000LL + stx.stx_btime.tv_nsec);
  else
    EXPECT_EQ((*facts)->born_ns, std::nullopt) << "this file system keeps no birth time";

  auto missing = stat_photo_file(dir.path() / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat " + (dir.path() / "gone.jpg").string() + ": No such file or directory");
}

// A library folder on disk with its folder row.
class WalkTest : public db::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    root = dir.path() / "lib";
    fs::create_directories(root);
    folder = add_folder(root);
  }

  int64_t add_folder(const fs::path& path) {
    auto r = conn.execute("INSERT INTO folder (path, added_at) VALUES (?1, 0)",
                          std::vector<db::SqlValue>{path.string()});
    EXPECT_TRUE(r) << r.error().text();
    return conn.last_insert_rowid();
  }

  fs::path write(const fs::path& relative, const std::string& content = "jpeg") {
    const fs::path p = root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  Report walk(int64_t gen, const fs::path& where = {}) {
    Report report;
    auto walked = walk_folder(conn, folder, gen, where.empty() ? root : where, report);
    EXPECT_TRUE(walked) << walked.error().text();
    return report;
  }

  int64_t id_of(const fs::path& p) {
    return conn.query_int64("SELECT id FROM photo WHERE path = ?1", std::vector<db::SqlValue>{p.string()})
        ->value_or(-1);
  }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    auto stmt = conn.prepare("SELECT path FROM photo ORDER BY path");
    auto read = db::collect_rows(*stmt, [](const db::Row& r) { return r.text(0); });
    EXPECT_TRUE(read) << read.error().text();
    if (read) out = std::move(*read);
    return out;
  }

  fs::path root;
  int64_t folder = 0;
};

// Counts commits and the rows each one inserted.
struct TransactionCounter {
  explicit TransactionCounter(sqlite3* db) {
    sqlite3_update_hook(db, [](void* c, int, const char*, const char* table, sqlite3_int64) {
      if (std::string_view(table) == "photo") ++static_cast<TransactionCounter*>(c)->pending;
    }, this);
    sqlite3_commit_hook(db, [](void* c) {
      auto* self = static_cast<TransactionCounter*>(c);
      self->rows.push_back(self->pending);
      self->pending = 0;
      return 0;
    }, this);
  }
  int pending = 0;
  std::vector<int> rows;
};

TEST_F(WalkTest, PhotosAreWrittenInTransactionsOfFiveHundred) {
  for (int i = 0; i < 1200; ++i) write("d" + std::to_string(i % 7) + "/p" + std::to_string(i) + ".jpg");
  write("notes.txt");
  TransactionCounter counter(conn.handle());
  const Report report = walk(1);
  EXPECT_EQ(report.added, 1200u);
  EXPECT_EQ(counter.rows, (std::vector<int>{500, 500, 200}));
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE folder_id = " + std::to_string(folder) + " AND last_walk = 1"),
            1200);

  testing::TempDir empty;
  fs::create_directories(empty.path() / "sub");
  std::ofstream(empty.path() / "sub" / "readme.txt") << "x";
  counter.rows.clear();
  EXPECT_EQ(walk(2, empty.path()), Report{});
  EXPECT_TRUE(counter.rows.empty()) << "no photo, no transaction";
}

TEST_F(WalkTest, HiddenEntriesAndLinksInsideAreLeftAlone) {
  write("a.jpg");
  write(".b.jpg");
  write(".hidden/c.jpg");
  write("sub/.d.png");
  write("sub/e.png");
  fs::create_symlink(root / "a.jpg", root / "link.jpg");
  testing::TempDir elsewhere;
  fs::create_directories(elsewhere.path() / "far");
  std::ofstream(elsewhere.path() / "far" / "f.jpg") << "x";
  fs::create_symlink(elsewhere.path() / "far", root / "far");

  walk(1);
  EXPECT_EQ(paths(), (std::vector<std::string>{(root / "a.jpg").string(), (root / "sub/e.png").string()}));
}

TEST_F(WalkTest, AHiddenOrLinkedLibraryFolderIsWalked) {
  const fs::path hidden = dir.path() / ".library";
  fs::create_directories(hidden / "sub");
  std::ofstream(hidden / "sub" / "x.jpg") << "x";
  const fs::path link = dir.path() / "linked";
  fs::create_symlink(hidden, link);

  EXPECT_EQ(walk(1, hidden).added, 1u);
  exec("DELETE FROM photo");
  EXPECT_EQ(walk(2, link).added, 1u);
  EXPECT_EQ(paths(), std::vector<std::string>{(link / "sub/x.jpg").string()});
}

// The folder moved away (or its drive unplugged) after it was found
// reachable and before its walk opened it: the walk could read nothing of it,
// so its photos count as seen and nothing of it is retired.
TEST_F(WalkTest, AFolderGoneWhenItsWalkBeginsKeepsItsPhotos) {
  write("a.jpg");
  write("sub/b.jpg");
  walk(1);
  fs::rename(root, dir.path() / "moved-away");
  const Report report = walk(2);
  EXPECT_EQ(report.unreadable, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE last_walk = 2"), 2);
}

TEST_F(WalkTest, ChangedMovedAndLinkedFilesKeepOrResetTheirRows) {
  const fs::path same = write("same.jpg", "same");
  const fs::path edited = write("edited.jpg", "before");
  const fs::path moved = write("moved.jpg", "moved");
  const fs::path moved_edited = write("moved-edited.jpg", "moved-edited");
  const fs::path linked = write("linked.jpg", "linked");
  walk(1);
  exec("UPDATE photo SET hash = x'01', indexed_at = 5, captured_at = 7, texted_at = 5");
  exec("INSERT INTO scan_error (photo_id, pass, message, failed_at) SELECT id, 'index', 'x', 0 FROM photo");
  const int64_t ids[] = {id_of(same), id_of(edited), id_of(moved), id_of(moved_edited), id_of(linked)};

  std::ofstream(edited, std::ios::app) << " and after";
  fs::create_directories(root / "elsewhere");
  fs::rename(moved, root / "elsewhere" / "Moved.JPG");
  fs::rename(moved_edited, root / "renamed.jpg");
  std::ofstream(root / "renamed.jpg", std::ios::app) << "!";
  fs::create_hard_link(linked, root / "second-link.jpg");

  const Report report = walk(2);
  EXPECT_EQ(report, (Report{.added = 1, .unchanged = 2, .modified = 2, .moved = 1}));

  // A moved photo's failures go (one recorded while it was on its way says
  // nothing of the file); one moved and changed is the same file, born when
  // the row's was, and keeps its row to be read again.
  struct Expect {
    fs::path path;
    int64_t id;  // -1: a new row
    bool reset;
    bool failure_kept;
  };
  const Expect expected[] = {
      {same, ids[0], false, true},
      {edited, ids[1], true, false},
      {root / "elsewhere" / "Moved.JPG", ids[2], false, false},
      {root / "renamed.jpg", ids[3], true, false},
      {linked, ids[4], false, true},
  };
  for (const Expect& e : expected) {
    const int64_t found = id_of(e.path);
    if (e.id == -1) EXPECT_FALSE(std::ranges::find(ids, found) != std::end(ids)) << e.path;
    else EXPECT_EQ(found, e.id) << e.path;
    const std::string id = std::to_string(found);
    EXPECT_EQ(count("SELECT last_walk FROM photo WHERE id = " + id), 2) << e.path;
    EXPECT_EQ(count("SELECT count(*) FROM photo WHERE hash IS NULL AND indexed_at IS NULL AND captured_at IS NULL "
                    "AND texted_at IS NULL AND id = " + id),
              e.reset ? 1 : 0)
        << e.path;
    EXPECT_EQ(count("SELECT count(*) FROM scan_error WHERE photo_id = " + id), e.failure_kept ? 1 : 0) << e.path;
  }
  EXPECT_EQ(*conn.query_text("SELECT name || ' ' || ext FROM photo WHERE id = " + std::to_string(ids[2])),
            "Moved.JPG jpg");
  const int64_t second = id_of(root / "second-link.jpg");
  EXPECT_NE(second, -1);
  EXPECT_NE(second, ids[4]) << "a second hard link gets a row of its own";
}

// An editor that keeps the old size and time (exiftool -P) writes a new
// file and renames it over the old one: not the file the row recorded, so
// it is read again, keeping its row.
TEST_F(WalkTest, AnotherFileAtAKnownPathIsReadAgainWhateverItsSizeAndTime) {
  const fs::path photo = write("a.jpg", "before");
  walk(1);
  exec("UPDATE photo SET hash = x'01', indexed_at = 5, captured_at = 7, texted_at = 5");
  const int64_t id = id_of(photo);

  // Made in a later tick of the file-system clock than the photo, as an
  // editor's file always is: files made within one tick share a birth time,
  // which is how a card's photo numbered afresh at a mount is told.
  const auto born = [](const fs::path& p) -> std::optional<int64_t> {
    auto facts = stat_photo_file(p);
    return facts && *facts ? (*facts)->born_ns : std::nullopt;
  };
  fs::path saved = write("a.jpg_exiftool_tmp", "after!");
  while (born(saved) && born(saved) == born(photo)) {
    fs::remove(saved);
    saved = write("a.jpg_exiftool_tmp", "after!");
  }
  fs::last_write_time(saved, fs::last_write_time(photo));
  fs::rename(saved, photo);
  EXPECT_EQ(walk(2), (Report{.modified = 1}));
  EXPECT_EQ(id_of(photo), id);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE hash IS NULL AND indexed_at IS NULL AND captured_at IS NULL "
                  "AND texted_at IS NULL AND id = " + std::to_string(id)),
            1);
  EXPECT_EQ(walk(3), (Report{.unchanged = 1})) << "read once, the new file is the row's";
}

// FAT and exFAT (camera cards) number a drive's files afresh at each
// mount: a file of the birth, size and time recorded at its path is the
// recorded one whatever its inode number, and is not read again.
TEST_F(WalkTest, AFileNumberedAfreshAtItsPathIsUnchanged) {
  const fs::path photo = write("a.jpg", "card");
  walk(1);
  if (count("SELECT count(*) FROM photo WHERE born_ns IS NOT NULL") == 0)
    GTEST_SKIP() << "this file system keeps no birth time";
  exec("UPDATE photo SET hash = x'01', indexed_at = 5, ino = ino + 1000003");
  const int64_t id = id_of(photo);

  EXPECT_EQ(walk(2), (Report{.unchanged = 1}));
  EXPECT_EQ(id_of(photo), id);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE hash IS NOT NULL AND indexed_at = 5"), 1);
  EXPECT_EQ(walk(3), (Report{.unchanged = 1})) << "the row took the number the file has now";
}

// A card's rows recorded before file systems' UUIDs were kept (by an
// earlier release) name no file system, and another card in the same
// reader shows their device number and, freshly formatted, their inode
// numbers. Such a row takes the file at its path only when it is its own;
// any other is a new photo, and the row waits for its own. Each case walks
// a card (an ext4 file system with a UUID of its own) holding a.jpg and
// b.jpg, leaves the rows as the earlier release did, changes the card and
// writes b.jpg alone: what its folder shows settles its row.
TEST_F(WalkTest, ARowRecordedBeforeUuidsTakesOnlyItsOwnFile) {
  const fs::path card = root / "card";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool same_photo;  // b.jpg's row took the file
    Report written;
  };
  const Case cases[] = {
      {"another card of the same names in its place",
       [&] {
         ASSERT_TRUE(platform::testing::unmount(card));
         ASSERT_TRUE(platform::testing::mount_ext4_image(dir.path() / "other.img", card));
         write("card/b.jpg", "another card's picture");
       },
       false, Report{.added = 1}},
      {"its own file, numbered afresh at the mount",
       [&] { exec("UPDATE photo SET ino = ino + 1000003"); }, true, Report{.unchanged = 1}},
      {"an editor's file saved over it",
       [&] {
         // In a later tick of the file system's clock, as an editor's file is.
         const auto born = [](const fs::path& p) { return (*stat_photo_file(p))->born_ns; };
         fs::path saved = write("card/b.jpg_tmp", "edited");
         while (born(saved) == born(card / "b.jpg")) {
           fs::remove(saved);
           saved = write("card/b.jpg_tmp", "edited");
         }
         fs::rename(saved, card / "b.jpg");
       },
       true, Report{.modified = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM photo");
    fs::create_directories(card);
    if (auto m = platform::testing::mount_ext4_image(dir.path() / "card.img", card); !m)
      GTEST_SKIP() << m.error().text();
    struct Unmount {
      fs::path at;
      ~Unmount() { (void)platform::testing::unmount(at); }
    } unmount{card};
    write("card/a.jpg", "a");
    write("card/b.jpg", "b");
    walk(1);
    exec("UPDATE photo SET fs_uuid = NULL");
    const int64_t id = id_of(card / "b.jpg");
    c.change();
    if (HasFatalFailure()) return;

    auto facts = stat_photo_file(card / "b.jpg");
    ASSERT_TRUE(facts && *facts);
    std::vector<FileFacts> batch{**facts};
    Report report;
    ASSERT_TRUE(upsert_photo(conn, folder, 2, batch, report));
    EXPECT_EQ(report, c.written);
    const std::string b = "'" + (card / "b.jpg").string() + "'";
    EXPECT_EQ(count("SELECT id = " + std::to_string(id) + " FROM photo WHERE fs_uuid IS NOT NULL AND path = " + b),
              c.same_photo ? 1 : 0);
    EXPECT_EQ(count("SELECT count(*) FROM photo WHERE fs_uuid IS NULL AND path = " + b), c.same_photo ? 0 : 1)
        << "a row whose file is away waits for it";
  }
}

TEST_F(WalkTest, AFailingInsertNamesThePathAndRollsTheBatchBack) {
  write("a.jpg");
  const fs::path bad = write("b.jpg");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON photo WHEN NEW.name = 'b.jpg' BEGIN SELECT RAISE(ABORT, 'no'); END");
  Report report;
  auto walked = walk_folder(conn, folder, 1, root, report);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().text(), "inserting " + bad.string() + ": no");
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 0);
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
}  // namespace morvel::scan
