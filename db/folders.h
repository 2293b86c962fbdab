// The library's folders and the totals the status and "progress" are made
// from. Removing a folder only marks it: housekeeping deletes its photo rows
// later, and the files on disk are never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

struct FolderRow {
  int64_t id = 0;
  std::string path;
  int64_t added_at = 0;  // unix seconds
  bool operator==(const FolderRow&) const = default;
};

struct RemovedFolderRow {
  int64_t id = 0;
  std::string path;
  int64_t added_at = 0;
  int64_t photos = 0;  // photo rows housekeeping has yet to delete
  bool operator==(const RemovedFolderRow&) const = default;
};

struct LibraryTotals {
  int64_t photos = 0;
  int64_t not_indexed = 0;
  int64_t not_texted = 0;
  int64_t not_faced = 0;
  int64_t not_embedded = 0;
  int64_t failed = 0;  // distinct photos with a scan error
  // Of the photos a pass has still to do, those it gave up on (a scan error
  // of that pass): it will not take them again until their file changes. The
  // text and faces passes take only indexed photos, so a photo whose index
  // pass failed is given up by them too.
  int64_t index_given_up = 0;
  int64_t text_given_up = 0;
  int64_t faces_given_up = 0;
  bool operator==(const LibraryTotals&) const = default;
};

// Adds the folder, or brings a known path back (its id, walk generation and
// remaining photos kept, added_at renewed). Returns its id.
Result<int64_t> add_folder(Connection& conn, const std::filesystem::path& path);
// Marks the folder removed; false when it was already removed or unknown.
// Its photos that another library folder holds too (one nested in it, or
// one it is nested in) pass to the deepest such folder, with their tags and
// memories; only the rest are left for housekeeping to delete.
Result<bool> remove_folder(Connection& conn, int64_t id);
// Of two nested library folders the inner one holds the photos inside it:
// photos below the folder (and below each library folder inside it) that
// are filed under a folder containing it pass to it. Answers how many. The
// walk of a nested folder does this, for the photos the outer folder's
// walks filed before the inner folder was added.
Result<int64_t> claim_nested_photos(Connection& conn, int64_t id);
// Whether a folder row of that id exists, in use or removed.
Result<bool> folder_known(Connection& conn, int64_t id);
// Folders in use, by path in byte order.
Result<std::vector<FolderRow>> list_folders(Connection& conn);
// Removed folders still in the index, by path, with their photo counts.
Result<std::vector<RemovedFolderRow>> removed_folders(Connection& conn);
// Photo rows per folder id; folders without photos are absent.
Result<std::map<int64_t, int64_t>> photo_counts_by_folder(Connection& conn);
// The library's counts, leaving out the photos of folders being removed, which
// clients no longer see from the moment the removal is asked for.
Result<LibraryTotals> library_totals(Connection& conn);

}  // namespace morvel::db
