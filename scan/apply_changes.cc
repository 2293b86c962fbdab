#include "scan/apply_changes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "db/lib.h"
#include "db/text.h"
#include "db/walk_rows.h"
#include "scan/folder_reach.h"
#include "scan/library_walk.h"
#include "scan/log_targets.h"
#include "scan/unmounted_drives.h"

namespace morvel::scan {
namespace {

void log_failed(const std::string& folder, const Error& error) {
  log_event(LogLevel::Error, log_target::kIndexer, "applying changes failed",
            {field_display("path", folder), field_error("error", error)});
}

// Hidden files, and anything inside a hidden directory, are never indexed.
bool is_hidden(const std::filesystem::path& relative) {
  for (const auto& part : relative)
    if (part.native().starts_with('.')) return true;
  return false;
}

// The library folder that owns the path: the deepest that contains it, the
// later one in the list on a tie.
const db::FolderRow* owner_of(const std::filesystem::path& path, const std::vector<db::FolderRow>& folders) {
  const db::FolderRow* owner = nullptr;
  size_t owner_depth = 0;
  for (const db::FolderRow& folder : folders) {
    if (!path_below(path, folder.path)) continue;
    const size_t depth = path_depth(folder.path);
    if (!owner || depth >= owner_depth) owner = &folder, owner_depth = depth;
  }
  return owner;
}

// Writes the folder's changed paths; the error ends the folder's changes.
Result<void> write_changes(db::Connection& conn, const std::vector<std::filesystem::path>& paths,
                           const std::vector<std::string>& inner, AppliedChanges& applied) {
  std::vector<FileFacts> batch;
  for (const std::filesystem::path& path : paths) {
    const std::filesystem::path relative = *path_below(path, applied.path);
    if (is_hidden(relative)) continue;
    if (!is_valid_utf8(path.native())) {
      log_event(LogLevel::Warn, log_target::kWalk, "skipping a name that is not valid UTF-8",
                {field_display("path", utf8_lossy(path.native()))});
      ++applied.report.unreadable;
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // ENOTDIR: a directory on the way was replaced by a file, so the path is gone too.
      if (errno == ENOENT || errno == ENOTDIR) {
        applied.vanished.push_back(path);
      } else {
        log_event(LogLevel::Warn, log_target::kWalk, "skipping changed path",
                  {field_display("path", utf8_lossy(path.native())), field_text("error", std::strerror(errno))});
        ++applied.report.unreadable;
      }
      continue;
    }
    // The library folder itself is followed when it is a link, as its walk does.
    if (S_ISDIR(st.st_mode) || relative.empty()) {
      MORVEL_TRY_VOID(walk_folder(conn, applied.folder_id, applied.generation, path, applied.report, inner));
      applied.walked.push_back(path);
    } else if (S_ISREG(st.st_mode) && is_photo_file(path)) {
      auto facts = stat_photo_file(path);
      if (!facts) {
        log_event(LogLevel::Warn, log_target::kWalk, "skipping file",
                  {field_display("path", utf8_lossy(path.native())), field_error("error", facts.error())});
        ++applied.report.unreadable;
      } else if (!*facts) {
        ++applied.report.placeholders;
      } else {
        batch.push_back(std::move(**facts));
        if (batch.size() >= kWalkBatch) MORVEL_TRY_VOID(upsert_photo(conn, applied.folder_id, applied.generation, batch, applied.report));
      }
    } else if (!S_ISREG(st.st_mode)) {
      // Links, FIFOs, devices and sockets are never photos: a photo the
      // path held went.
      applied.vanished.push_back(path);
    }
  }
  return upsert_photo(conn, applied.folder_id, applied.generation, batch, applied.report);
}

}  // namespace

std::optional<std::filesystem::path> next_path_in_folder(const std::vector<std::filesystem::path>& changed,
                                                         const std::vector<db::FolderRow>& folders,
                                                         const db::FolderRow& folder, size_t& cursor) {
  while (cursor < changed.size()) {
    const std::filesystem::path& path = changed[cursor++];
    const db::FolderRow* owner = owner_of(path, folders);
    if (owner && owner->id == folder.id) return path;
  }
  return std::nullopt;
}

std::optional<AppliedChanges> apply_changes(db::Connection& conn, const db::FolderRow& folder,
                                            const std::vector<std::filesystem::path>& changed,
                                            const std::vector<db::FolderRow>& folders) {
  std::vector<std::filesystem::path> paths;
  size_t cursor = 0;
  while (auto path = next_path_in_folder(changed, folders, folder, cursor)) paths.push_back(std::move(*path));
  if (paths.empty()) return std::nullopt;
  auto reachable = library_folder_reachable(conn, folder);
  if (!reachable) {
    log_failed(folder.path, reachable.error());
    return std::nullopt;
  }
  if (!*reachable) return std::nullopt;

  auto generation = db::folder_walk_gen(conn, folder.id);
  if (!generation) {
    log_failed(folder.path, generation.error());
    return std::nullopt;
  }
  AppliedChanges applied;
  applied.folder_id = folder.id;
  applied.path = folder.path;
  applied.generation = *generation;
  applied.paths = paths.size();
  if (auto written = write_changes(conn, paths, inner_folders(folders, folder), applied); !written) {
    log_failed(folder.path, written.error());
    return std::nullopt;
  }
  return applied;
}

void finish_applied_changes(db::Connection& conn, AppliedChanges& applied) {
  // A walked directory keeps what its walk stamped; a vanished path keeps
  // nothing of this generation's, so a file that moved in meanwhile stays.
  for (const auto* gone : {&applied.walked, &applied.vanished}) {
    for (const std::filesystem::path& path : *gone) {
      // What lay there on a drive that was unmounted stays until it is back.
      auto away = keep_photos_of_unmounted_drives(
          conn, applied.path, {applied.folder_id, applied.generation, utf8_lossy(path.native())});
      if (!away) {
        log_failed(applied.path, away.error());
        return;
      }
      applied.report.unchanged += static_cast<uint64_t>(*away);
      auto removed = db::retire_unseen_photos(conn, applied.folder_id, path, applied.generation, db::unix_now());
      if (!removed) {
        log_failed(applied.path, removed.error());
        return;
      }
      applied.report.removed += static_cast<uint64_t>(*removed);
    }
  }
  // Rows whose path a moved file took, and whose own file was not found.
  auto set_aside = db::retire_set_aside_photos(conn, applied.folder_id, applied.generation, db::unix_now());
  if (!set_aside) {
    log_failed(applied.path, set_aside.error());
    return;
  }
  applied.report.removed += static_cast<uint64_t>(*set_aside);
  if (auto stored = db::store_walk_gen(conn, applied.folder_id, applied.generation); !stored) {
    log_failed(applied.path, stored.error());
    return;
  }
  log_event(LogLevel::Info, log_target::kIndexer, "changes applied",
            {field_display("path", applied.path), field("paths", applied.paths),
             field_display("report", report_text(applied.report))});
}

}  // namespace morvel::scan
