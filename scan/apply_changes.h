// Applying the paths the folder watcher reported, for a cycle that does not
// walk every folder: new and changed photo files are recorded, vanished
// files and directories retired, a new directory walked whole. Like the
// full walk (scan/library_walk.h) it runs in two halves: every folder's
// changes are written first, and only then are vanished rows retired and
// counters advanced, so a photo moved from one library folder to another is
// found by the folder it reached before the folder it left retires it.
//
//   std::vector<AppliedChanges> applied;
//   for (const auto& folder : folders)
//     if (auto a = apply_changes(conn, folder, changed, folders)) applied.push_back(std::move(*a));
//   for (auto& a : applied) finish_applied_changes(conn, a);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/folders.h"
#include "db/sqlite.h"
#include "scan/walk.h"

namespace morvel::scan {

// The next changed path, from `cursor` on, whose deepest containing library
// folder is `folder` (the later folder in the list when two are as deep);
// the cursor moves past it. Nothing when no path is left. Paths under no
// library folder are never yielded.
std::optional<std::filesystem::path> next_path_in_folder(const std::vector<std::filesystem::path>& changed,
                                                         const std::vector<db::FolderRow>& folders,
                                                         const db::FolderRow& folder, size_t& cursor);

// A folder whose changed paths were written, waiting to retire what went.
struct AppliedChanges {
  int64_t folder_id = 0;
  std::string path;
  int64_t generation = 0;
  size_t paths = 0;  // changed paths the folder owned
  Report report;
  // Retired afterwards: paths that no longer exist or hold no photo (a link,
  // a FIFO), and the rows under each directory walked whole that its walk
  // did not see.
  std::vector<std::filesystem::path> vanished;
  std::vector<std::filesystem::path> walked;
};

// Writes the folder's share of the changed paths: photo files upserted 500
// to a transaction, directories walked whole (library folders inside them
// left to their own walks), hidden paths and paths that are not valid UTF-8
// skipped. Nothing when the folder owns no path or cannot be reached
// (silently, scan/folder_reach.h), or when a step failed (ERROR "applying
// changes failed"; the next full walk catches up).
std::optional<AppliedChanges> apply_changes(db::Connection& conn, const db::FolderRow& folder,
                                            const std::vector<std::filesystem::path>& changed,
                                            const std::vector<db::FolderRow>& folders);

// Retires the vanished paths, the unseen rows under walked directories (but
// those of a drive unmounted there, scan/unmounted_drives.h) and
// the rows set aside for a moved file that were not found again, advances
// the folder's counter and logs INFO "changes applied"; ERROR
// "applying changes failed" when a statement fails, the counter then left.
void finish_applied_changes(db::Connection& conn, AppliedChanges& applied);

}  // namespace morvel::scan
