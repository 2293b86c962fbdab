#include "scan/library_walk.h"

#include <system_error>

#include "core/log.h"
#include "db/text.h"
#include "scan/log_targets.h"

namespace morvel::scan {
namespace {

void log_walk_failed(const std::string& path, const Error& error) {
  log_event(LogLevel::Error, log_target::kIndexer, "walk failed",
            {field_display("path", path), field_error("error", error)});
}

}  // namespace

std::optional<FolderWalk> walk_library_folder(db::Connection& conn, const db::FolderRow& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder.path, ec)) {
    log_event(LogLevel::Warn, log_target::kIndexer, "folder is not reachable, skipping",
              {field_display("path", folder.path)});
    return std::nullopt;
  }
  auto generation = db::folder_walk_gen(conn, folder.id);
  if (!generation) {
    log_walk_failed(folder.path, generation.error());
    return std::nullopt;
  }
  FolderWalk walk{folder.id, folder.path, *generation, {}};
  if (auto walked = walk_folder(conn, folder.id, walk.generation, folder.path, walk.report); !walked) {
    log_walk_failed(folder.path, walked.error());
    return std::nullopt;
  }
  return walk;
}

void finish_folder_walk(db::Connection& conn, FolderWalk& walk) {
  auto removed = db::retire_unwalked_photos(conn, walk.folder_id, walk.generation);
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
