/*
 * Runs one library folder's walk and later closes it, as two separate steps. walk_library_folder
 * checks that the folder is reachable, claims its generation, and walks it without entering the
 * library folders stored inside it. When the folder lies inside another library folder, it also
 * takes over the photos filed under that outer one; any failure logs and yields nothing.
 * finish_folder_walk then keeps the photos of removed inner folders and of away drives, retires
 * the unstamped rows and stores the generation. It stops at the first failing step, so the counter
 * is stored only after retiring succeeded.
 */
#include "scan/library_walk.h"

#include <algorithm>

#include "core/log.h"
#include "core/paths.h"
#include "db/lib.h"
#include "db/text.h"
#include "db/walk_rows.h"
#include "scan/folder_reach.h"
#include "scan/log_targets.h"
#include "scan/unmounted_drives.h"

namespace morvel::scan {
namespace {

void log_walk_failed(const std::string& path, const Error& error) {
  log_event(LogLevel::Error, log_target::kIndexer, "walk failed",
            {field_display("path", path), field_error("error", error)});
}

}  // namespace

// Keeps, in list order, the stored path of every listed folder that strictly_below places under
// this one.
std::vector<std::string> inner_folders(const std::vector<db::FolderRow>& folders, const db::FolderRow& folder) {
  std::vector<std::string> inner;
  for (const db::FolderRow& other : folders)
    if (strictly_below(other.path, folder.path)) inner.push_back(other.path);
  return inner;
}

std::optional<FolderWalk> walk_library_folder(db::Connection& conn, const db::FolderRow& folder,
                                              const std::vector<db::FolderRow>& folders) {
  auto reachable = library_folder_reachable(conn, folder);
  if (!reachable) {
    log_walk_failed(folder.path, reachable.error());
    return std::nullopt;
  }
  if (!*reachable) {
    log_event(LogLevel::Warn, log_target::kIndexer, "folder is not reachable, skipping",
              {field_display("path", folder.path)});
    return std::nullopt;
  }
  auto generation = db::folder_walk_gen(conn, folder.id);
  if (!generation) {
    log_walk_failed(folder.path, generation.error());
    return std::nullopt;
  }
  FolderWalk walk{folder.id, folder.path, *generation, {}, inner_folders(folders, folder)};
  auto walked = walk_folder(conn, folder.id, walk.generation, folder.path, walk.report, walk.inner);
  // Photos an earlier walk of an outer folder filed under that one.
  const bool nested = std::ranges::any_of(
      folders, [&](const db::FolderRow& outer) { return strictly_below(folder.path, outer.path); });
  // Claiming runs only after a successful walk. A failed claim replaces the walk's result, so the
  // folder is logged as failed, returns nothing and has none of its rows retired.
  if (walked && nested) {
    if (auto claimed = db::claim_nested_photos(conn, folder.id); !claimed)
      walked = fail_with(std::move(claimed.error()), "taking the photos inside it");
  }
  if (!walked) {
    log_walk_failed(folder.path, walked.error());
    return std::nullopt;
  }
  return walk;
}

void finish_folder_walk(db::Connection& conn, FolderWalk& walk) {
  // An inner folder removed since the walk passed its photos to this one.
  for (const std::string& inner : walk.inner) {
    // Each failing step returns at once, so the later steps, including storing the counter, never
    // run for this folder.
    if (auto kept = db::keep_unread_photos(conn, walk.folder_id, inner, walk.generation); !kept) {
      log_walk_failed(walk.path, kept.error());
      return;
    }
  }
  // A drive mounted inside the folder and away now keeps its photos.
  auto away = keep_photos_of_unmounted_drives(conn, walk.path, {walk.folder_id, walk.generation, std::nullopt});
  if (!away) {
    log_walk_failed(walk.path, away.error());
    return;
  }
  // Photos kept for an away drive count as unchanged in the report.
  walk.report.unchanged += static_cast<uint64_t>(*away);
  auto removed = db::retire_unwalked_photos(conn, walk.folder_id, walk.generation, db::unix_now());
  if (!removed) {
    log_walk_failed(walk.path, removed.error());
    return;
  }
  walk.report.removed = static_cast<uint64_t>(*removed);
  if (auto stored = db::store_walk_gen(conn, walk.folder_id, walk.generation); !stored) {
    log_walk_failed(walk.path, stored.error());
    return;
  }
  log_event(LogLevel::Info, log_target::kIndexer, "walked",
            {field_display("path", walk.path), field_display("report", report_text(walk.report))});
}

}  // namespace morvel::scan
