#include "agent/upkeep/library.h"

#include <sys/statvfs.h>

#include <cstdlib>
#include <string>

#include "db/settings.h"
#include "db/space.h"

namespace morvel::agent {
namespace {

proto::Json thumbnail_bytes_json(const Upkeep& upkeep) {
  const int64_t bytes = upkeep.thumbnail_bytes.load();
  return bytes < 0 ? proto::Json(nullptr) : proto::Json(bytes);
}

}  // namespace

std::vector<int64_t> hidden_folder_ids(Upkeep& upkeep) {
  std::lock_guard lock(upkeep.hidden_lock);
  return {upkeep.hidden_folders.begin(), upkeep.hidden_folders.end()};
}

bool queue_folder_removal(Upkeep& upkeep, int64_t folder_id) {
  {
    std::lock_guard lock(upkeep.hidden_lock);
    upkeep.hidden_folders.insert(folder_id);
  }
  return queue_upkeep_job(upkeep, UpkeepJob::RemoveFolders);
}

proto::Json removing_folders_json(const std::vector<db::RemovedFolderRow>& folders) {
  proto::Json out = proto::Json::array();
  for (const auto& f : folders) out.push_back({{"id", f.id}, {"path", f.path}, {"photos", f.photos}});
  return out;
}

std::vector<db::RemovedFolderRow> still_removing(std::vector<db::RemovedFolderRow> folders) {
  std::erase_if(folders, [](const auto& f) { return f.photos <= 0; });
  return folders;
}

void publish_library_state(db::Connection& conn, const proto::OutputSender& out, Upkeep& upkeep) {
  auto removed = db::removed_folders(conn);
  if (!removed) return;
  proto::emit_event(out, "library",
                    {{"removing", removing_folders_json(still_removing(std::move(*removed)))},
                     {"thumbnailBytes", thumbnail_bytes_json(upkeep)},
                     {"thumbnailCap", upkeep.thumbnail_cap.load()}});
}

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder) {
  if (const char* forced = std::getenv("MORVEL_FREE_DISK")) return db::parse_setting_u64(forced);
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

std::filesystem::path index_folder(const std::filesystem::path& index_path) {
  auto parent = index_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Result<proto::Json> space_report(db::Connection& conn, const std::filesystem::path& index_path) {
  MORVEL_TRY(db::SpaceStats s, db::space_stats(conn));
  auto available = free_disk_bytes(index_folder(index_path));
  return proto::Json{{"available", available ? proto::Json(*available) : proto::Json(nullptr)},
                     {"fileBytes", s.page_size * s.page_count},
                     {"freeBytes", s.page_size * s.freelist_count},
                     {"incremental", s.auto_vacuum == db::AutoVacuum::Incremental}};
}

Result<void> set_thumbnail_cap(Upkeep& upkeep, db::Connection& conn, uint64_t bytes) {
  MORVEL_TRY_VOID(db::set_setting(conn, db::kThumbnailsCap, std::to_string(bytes)));
  upkeep.thumbnail_cap.store(bytes);
  queue_upkeep_job(upkeep, UpkeepJob::FreeSpace);  // a stopped upkeep reads the setting at its next start
  return {};
}

bool start_compacting(Upkeep& upkeep, uint64_t bytes_expected_back) {
  upkeep.write_gate->close();
  upkeep.compact_bytes.store(bytes_expected_back);
  CleanupStatus compacting;
  compacting.state = CleanupStatus::State::Compacting;
  compacting.frees = bytes_expected_back;
  set_cleanup_detail(upkeep, compacting);
  if (queue_upkeep_job(upkeep, UpkeepJob::Compact)) return true;
  set_cleanup_detail(upkeep, CleanupStatus{});
  upkeep.compact_bytes.store(0);
  upkeep.write_gate->open();
  return false;
}

}  // namespace morvel::agent
