// Walking the library folders as the indexing cycle does: each reachable
// folder is walked with a generation claimed for it, and only once every
// folder of the cycle was walked are the rows that no walk stamped retired
// and the counters advanced. Retiring folder by folder would delete a file
// moved from one library folder to another whenever the folder it left is
// walked first, and its tags, memories and face names with it.
//
//   std::vector<FolderWalk> walks;
//   for (const auto& folder : folders)
//     if (auto w = walk_library_folder(conn, folder, folders)) walks.push_back(std::move(*w));
//   for (auto& w : walks) finish_folder_walk(conn, w);
//
// Both log under the indexer's target: they are steps of its cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/folders.h"
#include "db/sqlite.h"
#include "scan/walk.h"

namespace morvel::scan {

// A folder walked in this cycle, waiting for its rows to be retired.
struct FolderWalk {
  int64_t folder_id = 0;
  std::string path;
  int64_t generation = 0;
  Report report;
  // The library folders inside it that the walk left to their own walks.
  std::vector<std::string> inner;
};

// The library folders strictly inside `folder`, as stored: its walk does not
// enter them, since each holds its own photos.
std::vector<std::string> inner_folders(const std::vector<db::FolderRow>& folders, const db::FolderRow& folder);

// Walks one folder of the library `folders`: WARN "folder is not reachable,
// skipping" when it cannot be reached (scan/folder_reach.h), ERROR "walk
// failed" when its generation cannot be claimed or the walk fails. Nothing
// when it was not walked whole: then nothing of the folder is retired and
// its counter stays, so the next walk claims the same generation. A folder
// nested in another takes the photos below it that are filed under that one.
std::optional<FolderWalk> walk_library_folder(db::Connection& conn, const db::FolderRow& folder,
                                              const std::vector<db::FolderRow>& folders);

// Retires the folder's rows the walk did not stamp, then advances its
// counter (in that order, so an interruption between them repeats safely),
// and logs INFO "walked" with the report; ERROR "walk failed" when either
// statement fails. Rows below an inner library folder the walk did not
// enter are not retired: they are the folder's only when that folder was
// removed meanwhile, and its next walk looks there; nor are the photos of a
// drive mounted inside the folder and away now (scan/unmounted_drives.h).
void finish_folder_walk(db::Connection& conn, FolderWalk& walk);

}  // namespace morvel::scan
