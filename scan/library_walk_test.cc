/*
 * Exercises the two-step library walk against a temporary directory and a real index. It covers a
 * photo moved between library folders, a deletion inside nested library folders, an inner folder
 * removed between walking and finishing the outer one, an unreachable folder, and a walk that
 * fails on insert. The fixture's cycle runs every folder's walk before finishing any of them. The
 * tests then check rows, tags, memberships, counters and the indexer's log lines.
 */
#include "scan/library_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agent/testing/log_capture.h"
#include "db/collections.h"
#include "db/index_fixture.h"
#include "db/tags.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;

class LibraryWalkTest : public db::IndexFixture {
 protected:
  // Creates the directory before registering it, then overwrites the stored counter so a test can
  // start a folder at any generation.
  int64_t add_folder(const fs::path& path, int64_t walk_gen = 0) {
    fs::create_directories(path);
    auto id = db::add_folder(conn, path);
    EXPECT_TRUE(id);
    exec("UPDATE folder SET walk_gen = " + std::to_string(walk_gen) + " WHERE id = " + std::to_string(*id));
    return *id;
  }

  // One cycle over every library folder, as the indexer runs it.
  std::vector<FolderWalk> cycle() {
    std::vector<FolderWalk> walks;
    const auto folders = db::list_folders(conn);
    for (const auto& folder : *folders)
      if (auto w = walk_library_folder(conn, folder, *folders)) walks.push_back(std::move(*w));
    for (auto& w : walks) finish_folder_walk(conn, w);
    return walks;
  }

  int64_t id_of(const fs::path& p) {
    return conn.query_int64("SELECT id FROM photo WHERE path = ?1", std::vector<db::SqlValue>{p.string()})
        ->value_or(-1);
  }

  agent::testing::LogCapture log{"morvel_agent::indexer"};
};

TEST_F(LibraryWalkTest, APhotoMovedBetweenLibraryFoldersKeepsItsRowTagAndMemory) {
  // The folder the photo leaves sorts first in one case, last in the other.
  for (const auto& [from_name, to_name] : {std::pair{"a-from", "b-to"}, std::pair{"b-from", "a-to"}}) {
    exec("DELETE FROM folder");
    exec("DELETE FROM collection");
    const fs::path from = dir.path() / from_name, to = dir.path() / to_name;
    const int64_t from_id = add_folder(from);
    const int64_t to_id = add_folder(to);
    std::ofstream(from / "beach.jpg") << "sand";
    // The first cycle records beach.jpg under the folder it sits in; the tag and the memory are
    // then attached to that row.
    cycle();
    const int64_t photo = id_of(from / "beach.jpg");
    ASSERT_NE(photo, -1);
    ASSERT_TRUE(db::tag_photo(conn, photo, "holiday"));
    auto memory = db::create_collection(conn, "Summer", 0);
    ASSERT_TRUE(memory);
    ASSERT_TRUE(db::add_to_collection(conn, *memory, std::vector<int64_t>{photo}, 0));

    fs::rename(from / "beach.jpg", to / "beach.jpg");
    // Both folders are walked before either retires anything. The expectations check that the
    // moved file keeps its id, now belongs to the destination folder, and still has its tag and
    // its single memory membership, whichever folder sorts first.
    cycle();
    EXPECT_EQ(id_of(to / "beach.jpg"), photo) << from_name;
    EXPECT_EQ(count("SELECT folder_id FROM photo WHERE id = " + std::to_string(photo)), to_id) << from_name;
    EXPECT_EQ(db::tags_of_photo(conn, photo)->size(), 1u) << from_name;
    EXPECT_EQ(count("SELECT count(*) FROM collection_photo WHERE photo_id = " + std::to_string(photo)), 1)
        << from_name;
    (void)from_id;
  }
}

TEST_F(LibraryWalkTest, AFileDeletedInsideANestedLibraryFolderIsRetired) {
  const fs::path outer = dir.path() / "lib";
  add_folder(outer, 0);
  // The nested folder's own counter ran ahead, as when it was walked on its
  // own before the outer folder was added.
  add_folder(outer / "sub", 5);
  std::ofstream(outer / "sub" / "x.jpg") << "x";
  cycle();
  ASSERT_NE(id_of(outer / "sub" / "x.jpg"), -1);

  fs::remove(outer / "sub" / "x.jpg");
  // The deleted file's row must be retired exactly once: all photo rows are gone, and the two
  // walks' removed counters add up to 1.
  auto walks = cycle();
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 0);
  ASSERT_EQ(walks.size(), 2u);
  EXPECT_EQ(walks[0].report.removed + walks[1].report.removed, 1u);
}

// A folder added around a library folder is walked whole in the next cycle,
// which leaves the inner folder's photos to it. Removed meanwhile, the inner
// folder passes them to the outer one, whose walk saw nothing of them and so
// retires none; its next walk looks there.
TEST_F(LibraryWalkTest, AnInnerFolderRemovedDuringTheOuterFoldersWalkLeavesItsPhotosToIt) {
  const fs::path outer = dir.path() / "lib";
  // Only the inner folder is a library folder at first, so the first cycle records b.jpg and c.jpg
  // under it.
  const int64_t inner = add_folder(outer / "inner");
  std::ofstream(outer / "a.jpg") << "a";
  std::ofstream(outer / "inner" / "b.jpg") << "b";
  fs::create_directories(outer / "inner" / "deeper");
  std::ofstream(outer / "inner" / "deeper" / "c.jpg") << "c";
  cycle();
  const int64_t b = id_of(outer / "inner" / "b.jpg"), c = id_of(outer / "inner" / "deeper" / "c.jpg");
  ASSERT_TRUE(db::tag_photo(conn, b, "kept"));

  const int64_t outer_id = add_folder(outer);
  const auto folders = *db::list_folders(conn);
  const auto outer_row = std::ranges::find(folders, outer_id, &db::FolderRow::id);
  // Walks the outer folder by hand so the inner folder can be removed between the walk and its
  // finish; the walk lists the inner path among those it left alone.
  auto walk = walk_library_folder(conn, *outer_row, folders);
  ASSERT_TRUE(walk);
  ASSERT_TRUE(db::remove_folder(conn, inner));
  // Finishing keeps b.jpg and c.jpg, with b's tag, though the outer walk never looked under the
  // removed inner folder.
  finish_folder_walk(conn, *walk);
  EXPECT_EQ(id_of(outer / "inner" / "b.jpg"), b);
  EXPECT_EQ(id_of(outer / "inner" / "deeper" / "c.jpg"), c);
  EXPECT_EQ(db::tags_of_photo(conn, b)->size(), 1u);

  fs::remove(outer / "inner" / "deeper" / "c.jpg");
  // The outer folder now has no inner one, so its walk enters inner/ itself. b.jpg is found again
  // and the deleted c.jpg is retired, leaving a.jpg and b.jpg as the two rows.
  cycle();
  EXPECT_EQ(id_of(outer / "inner" / "b.jpg"), b) << "found again by the outer folder's own walk";
  EXPECT_EQ(id_of(outer / "inner" / "deeper" / "c.jpg"), -1) << "what went is retired by it";
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 2);
}

TEST_F(LibraryWalkTest, UnreachableFoldersKeepTheirRowsAndEachWalkIsLogged) {
  const fs::path gone = dir.path() / "unplugged";
  const int64_t gone_id = add_folder(gone, 3);
  // A row stamped with the folder's current generation 3; the directory is then removed so the
  // folder cannot be reached.
  exec("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, last_walk) VALUES (" +
       std::to_string(gone_id) + ", '" + (gone / "x.jpg").string() + "', 'x.jpg', 'jpg', 1, 0, 0, 3)");
  fs::remove_all(gone);
  const fs::path here = dir.path() / "here";
  add_folder(here);
  std::ofstream(here / "a.jpg") << "a";

  cycle();
  // The unreachable folder keeps its row and its counter of 3. Only the reachable folder logs
  // "walked" and has its counter stored, going from 0 to 4.
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE folder_id = " + std::to_string(gone_id)), 1);
  EXPECT_EQ(count("SELECT walk_gen FROM folder WHERE id = " + std::to_string(gone_id)), 3);
  auto skipped = log.with_message("folder is not reachable, skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("path"), gone.string());
  auto walked = log.with_message("walked");
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].field("path"), here.string());
  EXPECT_EQ(walked[0].field("report"),
            R"({"added":1,"unchanged":0,"modified":0,"moved":0,"removed":0,"placeholders":0,"unreadable":0})");
  EXPECT_EQ(count("SELECT walk_gen FROM folder WHERE path = '" + here.string() + "'"), 4);
}

TEST_F(LibraryWalkTest, AFailedWalkRetiresNothingAndKeepsTheCounter) {
  const fs::path lib = dir.path() / "lib";
  const int64_t id = add_folder(lib);
  std::ofstream(lib / "kept.jpg") << "k";
  cycle();
  std::ofstream(lib / "new.jpg") << "n";  // made first, so it cannot take the other's inode
  fs::remove(lib / "kept.jpg");
  // The trigger aborts every insert into photo, so the walk fails when it tries to add new.jpg.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON photo BEGIN SELECT RAISE(ABORT, 'full'); END");
  // No walk is returned, so none is finished. The expectations are one ERROR line, the deleted
  // kept.jpg's row still present, and the counter left at the 1 the first cycle stored.
  EXPECT_TRUE(cycle().empty());
  auto failed = log.with_message("walk failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, LogLevel::Error);
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 1);
  EXPECT_EQ(count("SELECT walk_gen FROM folder WHERE id = " + std::to_string(id)), 1);
}

}  // namespace
}  // namespace morvel::scan
