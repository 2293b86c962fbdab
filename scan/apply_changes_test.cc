/*
 * Tests how a list of changed paths is split among library folders and applied to the photo index.
 * next_path_in_folder is checked alone on fixed paths. The fixture then builds real folders and
 * files under a scratch directory and runs whole cycles: apply_changes runs for each listed
 * folder, then finish_applied_changes runs for each folder that returned a result. Assertions read
 * the photo and folder tables and the captured log, covering counts per kind of change, row
 * identity across edits and moves, folders with no changes or no disk, and a database failure.
 */
#include "scan/apply_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/testing/log_capture.h"
#include "db/index_fixture.h"
#include "db/tags.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;

// Folders 2 and 4 share a path. "/libx/c.jpg" shares only a string prefix with "/lib", and
// "/lib/subway" only with "/lib/sub", so neither falls in the longer folder. "/elsewhere/f.jpg"
// belongs to no folder, and "/lib/sub" names folder 4 itself.
TEST(NextPathInFolder, TheDeepestFolderOwnsAPath) {
  const std::vector<db::FolderRow> folders = {{1, "/lib", 0}, {2, "/lib/sub", 0}, {3, "/other", 0}, {4, "/lib/sub", 0}};
  const std::vector<fs::path> changed = {"/lib/a.jpg", "/lib/sub/b.jpg", "/libx/c.jpg", "/other/d.jpg",
                                         "/lib/subway/e.jpg", "/elsewhere/f.jpg", "/lib/sub"};
  // Calls repeatedly with one cursor starting at 0 until no path comes back, collecting the
  // folder's paths in the order they appear in `changed`.
  const auto owned = [&](const db::FolderRow& folder) {
    std::vector<fs::path> out;
    size_t cursor = 0;
    while (auto p = next_path_in_folder(changed, folders, folder, cursor)) out.push_back(*p);
    return out;
  };
  // "/lib/sub/b.jpg" and "/lib/sub" go to the deeper folder, so /lib keeps only the two paths no
  // deeper folder claims.
  EXPECT_EQ(owned(folders[0]), (std::vector<fs::path>{"/lib/a.jpg", "/lib/subway/e.jpg"}));
  EXPECT_TRUE(owned(folders[1]).empty()) << "as deep as folder 4, which comes later";
  EXPECT_EQ(owned(folders[2]), std::vector<fs::path>{"/other/d.jpg"});
  EXPECT_EQ(owned(folders[3]), (std::vector<fs::path>{"/lib/sub/b.jpg", "/lib/sub"}));
}

class ApplyChangesTest : public db::IndexFixture {
 protected:
  // Creates the directory on disk before registering it, and returns a row built from the id the
  // database assigned.
  db::FolderRow add_folder(const fs::path& path) {
    fs::create_directories(path);
    auto id = db::add_folder(conn, path);
    EXPECT_TRUE(id);
    return {*id, path.string(), 0};
  }
  // One cycle that applies `changed` to every library folder, as the indexer does.
  std::vector<AppliedChanges> cycle(const std::vector<fs::path>& changed) {
    const auto folders = db::list_folders(conn);
    std::vector<AppliedChanges> applied;
    for (const auto& folder : *folders)
      if (auto a = apply_changes(conn, folder, changed, *folders)) applied.push_back(std::move(*a));
    // Finishing starts only after apply_changes has run for every folder, so no folder is finished
    // while another's changes are still unapplied.
    for (auto& a : applied) finish_applied_changes(conn, a);
    return applied;
  }
  // Returns -1 when no photo row has the path, so removed files compare against -1.
  int64_t id_of(const fs::path& p) {
    return conn.query_int64("SELECT id FROM photo WHERE path = ?1", std::vector<db::SqlValue>{p.string()})
        ->value_or(-1);
  }
  // Creates missing parents; `text` sets the content, so rewriting with longer text changes the
  // file's size.
  static void write(const fs::path& path, std::string_view text = "photo") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  agent::testing::LogCapture log;
};

TEST_F(ApplyChangesTest, AppliesEachKindOfChangedPath) {
  const fs::path lib = dir.path() / "lib";
  const auto folder = add_folder(lib);
  write(lib / "kept.jpg");
  write(lib / "edited.jpg");
  write(lib / "deleted.jpg");
  write(lib / "old-trip" / "1.jpg");
  write(lib / "old-trip" / "deeper" / "2.jpg");
  write(lib / "trip" / "seen.jpg");
  write(lib / "trip" / "gone.jpg");
  // A whole walk finds kept, edited and deleted, two under old-trip including the deeper one, and
  // two under trip: 7 rows.
  cycle({lib});  // the folder itself: walked whole
  ASSERT_EQ(count("SELECT count(*) FROM photo"), 7);
  const int64_t edited = id_of(lib / "edited.jpg");

  // New files first, so none takes the inode of a deleted one.
  write(lib / "new.png");
  write(lib / "trip" / "added.jpg");
  write(lib / "edited.jpg", "edited, longer");
  fs::remove(lib / "deleted.jpg");
  fs::remove_all(lib / "old-trip");
  fs::remove(lib / "trip" / "gone.jpg");
  write(lib / ".hidden" / "h.jpg");
  write(lib / ".h.jpg");
  write(lib / "notes.txt");
  fs::create_symlink(lib / "kept.jpg", lib / "link.jpg");
  // The hidden directory and file, the text file and the symlink lie inside the folder yet add no
  // photo rows.
  const std::vector<fs::path> changed = {lib / "new.png", lib / "edited.jpg", lib / "deleted.jpg", lib / "old-trip",
                                         lib / "trip", lib / ".hidden" / "h.jpg", lib / ".h.jpg", lib / "notes.txt",
                                         lib / "link.jpg", dir.path() / "outside.jpg"};
  auto applied = cycle(changed);
  ASSERT_EQ(applied.size(), 1u);
  // added: new.png and trip/added.jpg; unchanged: trip/seen.jpg, reached by walking trip;
  // modified: edited.jpg; removed: deleted.jpg, both old-trip files and trip/gone.jpg. Rows: 7 − 4
  // + 2 = 5.
  EXPECT_EQ(applied[0].report,
            (Report{.added = 2, .unchanged = 1, .modified = 1, .moved = 0, .removed = 4, .placeholders = 0, .unreadable = 0}));
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 5);
  for (const char* name : {"kept.jpg", "new.png", "edited.jpg", "trip/seen.jpg", "trip/added.jpg"})
    EXPECT_NE(id_of(lib / name), -1) << name;
  // An edit keeps the photo's row id.
  EXPECT_EQ(id_of(lib / "edited.jpg"), edited);
  // Once finished, the folder's walk_gen holds the generation of the applied changes.
  EXPECT_EQ(count("SELECT walk_gen FROM folder WHERE id = " + std::to_string(folder.id)), applied[0].generation);
  EXPECT_THAT(log.lines(), ::testing::Contains("changes applied path=" + lib.string() + " paths=9 report=" +
                                                report_text(applied[0].report)))
      << "the path outside every folder is not the folder's";
}

// Folder `here` never appears in a changed path; `gone` is walked once and then its directory is
// deleted.
TEST_F(ApplyChangesTest, AFolderWithoutChangesOrOutOfReachIsLeftAlone) {
  const auto here = add_folder(dir.path() / "here");
  const auto gone = add_folder(dir.path() / "gone");
  write(dir.path() / "gone" / "a.jpg");
  cycle({dir.path() / "gone"});
  fs::remove_all(dir.path() / "gone");
  // apply_changes gives no result for a folder whose directory is gone, so nothing is finished or
  // logged for it.
  EXPECT_TRUE(cycle({dir.path() / "gone" / "a.jpg"}).empty());
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 1) << "an unplugged disk retires nothing";
  EXPECT_EQ(log.with_message("changes applied").size(), 1u) << "only the first cycle's";
  (void)here, (void)gone;
}

TEST_F(ApplyChangesTest, AFileMovedBetweenFoldersKeepsItsRowAndTags) {
  // The folder the photo leaves sorts first in one case, last in the other.
  for (const auto& [from_name, to_name] : {std::pair{"a-from", "b-to"}, std::pair{"b-from", "a-to"}}) {
    // Each iteration deletes every folder row before registering the pair again.
    SCOPED_TRACE(from_name);
    exec("DELETE FROM folder");
    const fs::path from = dir.path() / from_name, to = dir.path() / to_name;
    add_folder(from);
    const auto to_folder = add_folder(to);
    write(from / "beach.jpg");
    cycle({from / "beach.jpg"});
    const int64_t photo = id_of(from / "beach.jpg");
    ASSERT_NE(photo, -1);
    ASSERT_TRUE(db::tag_photo(conn, photo, "holiday"));

    fs::rename(from / "beach.jpg", to / "beach.jpg");
    // The old and the new path arrive in one cycle's changes.
    cycle({from / "beach.jpg", to / "beach.jpg"});
    // The moved photo keeps its id and its tag and now points at the destination folder.
    EXPECT_EQ(id_of(to / "beach.jpg"), photo);
    EXPECT_EQ(count("SELECT folder_id FROM photo WHERE id = " + std::to_string(photo)), to_folder.id);
    EXPECT_EQ(db::tags_of_photo(conn, photo)->size(), 1u);
  }
}

// A trigger that aborts every photo insert makes applying fail: no result returns, one failure
// line names the folder, and walk_gen stays 0.
TEST_F(ApplyChangesTest, AFailureDropsTheFolderChangesAndKeepsItsCounter) {
  const fs::path lib = dir.path() / "lib";
  const auto folder = add_folder(lib);
  write(lib / "a.jpg");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON photo BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_TRUE(cycle({lib / "a.jpg"}).empty());
  auto failed = log.with_message("applying changes failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("path"), lib.string());
  EXPECT_EQ(count("SELECT walk_gen FROM folder WHERE id = " + std::to_string(folder.id)), 0);
}

}  // namespace
}  // namespace morvel::scan
