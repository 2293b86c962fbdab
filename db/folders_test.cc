#include "db/folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/index_fixture.h"
#include "db/photos.h"

namespace morvel::db {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using Folders = IndexFixture;

TEST_F(Folders, AddRemoveAndAddAgainKeepsTheId) {
  auto a = add_folder(conn, "/photos/b");
  auto again = add_folder(conn, "/photos/b");
  ASSERT_TRUE(a && again);
  EXPECT_EQ(*a, *again);
  int64_t upper = *add_folder(conn, "/photos/B");
  EXPECT_EQ(count("SELECT count(*) FROM folder"), 2);
  EXPECT_THAT(*list_folders(conn), ElementsAre(Field(&FolderRow::path, "/photos/B"), Field(&FolderRow::path, "/photos/b")));

  add_photo(10, "jpg", "NULL", *a);
  EXPECT_TRUE(*remove_folder(conn, *a));
  EXPECT_FALSE(*remove_folder(conn, *a));
  EXPECT_FALSE(*remove_folder(conn, 999));
  EXPECT_THAT(*list_folders(conn), ElementsAre(Field(&FolderRow::id, upper)));
  auto removed = removed_folders(conn);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].id, *a);
  EXPECT_EQ((*removed)[0].photos, 1);

  EXPECT_EQ(*add_folder(conn, "/photos/b"), *a);
  EXPECT_TRUE(removed_folders(conn)->empty());
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE folder_id = " + std::to_string(*a)), 1);
}

// Once a removed folder's row is gone, the next folder added gets an id of its
// own, so a client still holding the old id cannot remove the new folder.
TEST_F(Folders, AnIdOnceGivenIsNeverGivenAgain) {
  const int64_t first = *add_folder(conn, "/photos/a");
  const int64_t gone = *add_folder(conn, "/photos/b");
  EXPECT_TRUE(*remove_folder(conn, gone));
  exec("DELETE FROM folder WHERE id = " + std::to_string(gone));  // as the removal ends
  const int64_t next = *add_folder(conn, "/photos/c");
  EXPECT_GT(next, gone);
  EXPECT_FALSE(*remove_folder(conn, gone));
  EXPECT_THAT(*list_folders(conn), ElementsAre(Field(&FolderRow::id, first), Field(&FolderRow::id, next)));
}

TEST_F(Folders, PathsThatAreNotUtf8AreStoredWithReplacements) {
  auto id = add_folder(conn, std::filesystem::path(std::string("/ph\xff" "otos")));
  ASSERT_TRUE(id);
  EXPECT_EQ(list_folders(conn)->at(0).path, "/ph\xEF\xBF\xBDotos");
}

TEST_F(Folders, CountsAndTotals) {
  EXPECT_TRUE(photo_counts_by_folder(conn)->empty());
  EXPECT_EQ(*library_totals(conn), LibraryTotals{});
  add_folder(conn, "/empty");
  add_photo(1, "jpg", "NULL", 1);
  add_photo(2, "jpg", "NULL", 1);
  add_photo(3, "jpg", "NULL", 2);
  exec("UPDATE photo SET indexed_at = 1, texted_at = 1 WHERE id = 1;"
       "UPDATE photo SET faced_at = 1, embedded_at = 1 WHERE id = 2;"
       "INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES (3, 'faces', 'x', 0), (3, 'text', 'y', 0)");
  auto counts = photo_counts_by_folder(conn);
  EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{1, 2}, {2, 1}}));
  EXPECT_EQ(*library_totals(conn), (LibraryTotals{3, 2, 2, 2, 2, 1, 0, 1, 1}));
}

// From the moment a folder's removal is asked for, the totals leave its
// photos out, whatever state each is in, and no read or write of a client
// finds them, though their rows are still there.
TEST_F(Folders, TheFoldersBeingRemovedAreLeftOutOfTotalsAndPhotos) {
  const int64_t kept = *add_folder(conn, "/kept");
  const int64_t going = *add_folder(conn, "/going");
  add_photo(1, "jpg", "NULL", kept);
  add_photo(2, "jpg", "NULL", kept);
  for (int64_t id = 3; id <= 6; ++id) add_photo(id, "jpg", "NULL", going);
  exec("UPDATE photo SET indexed_at = 1, texted_at = 1 WHERE id IN (1, 3);"
       "UPDATE photo SET faced_at = 1, embedded_at = 1 WHERE id IN (2, 4);"
       "INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES"
       " (2, 'faces', 'x', 0), (5, 'index', 'y', 0), (6, 'text', 'z', 0), (6, 'faces', 'z', 0)");
  const LibraryTotals all{6, 4, 4, 4, 4, 3, 1, 2, 2};
  EXPECT_EQ(*library_totals(conn), all);
  EXPECT_TRUE(*photo_shown(conn, 3));

  ASSERT_TRUE(*remove_folder(conn, going));
  EXPECT_EQ(*library_totals(conn), (LibraryTotals{2, 1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_FALSE(*photo_shown(conn, 3));
  EXPECT_TRUE(*photo_shown(conn, 1));
  EXPECT_FALSE(*photo_shown(conn, 99));
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 6);

  add_folder(conn, "/going");  // brought back before housekeeping got to it
  EXPECT_EQ(*library_totals(conn), all);
  EXPECT_TRUE(*photo_shown(conn, 3));
}

// A pass has given up on a photo it has still to do and holds a failure
// for; the text and faces passes never take a photo whose index pass failed.
TEST_F(Folders, PhotosAPassGaveUpOn) {
  add_folder(conn, "/photos");
  for (int64_t id = 1; id <= 5; ++id) add_photo(id, "jpg", "NULL", 1);
  exec("UPDATE photo SET indexed_at = 1 WHERE id IN (1, 2, 3);"
       "UPDATE photo SET texted_at = 1 WHERE id = 1;"
       "INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES"
       " (1, 'text', 'an old failure of work since done', 0),"
       " (2, 'text', 'x', 0), (2, 'faces', 'x', 0),"
       " (3, 'faces', 'x', 0),"
       " (4, 'index', 'x', 0)");
  const LibraryTotals t = *library_totals(conn);
  EXPECT_EQ(t.failed, 4);
  EXPECT_EQ(t.index_given_up, 1);  // 4; 5 is still to do
  EXPECT_EQ(t.text_given_up, 2);   // 2, and 4 through its index failure
  EXPECT_EQ(t.faces_given_up, 3);  // 2, 3, and 4
}

}  // namespace
}  // namespace morvel::db
