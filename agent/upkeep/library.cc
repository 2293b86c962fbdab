/*
 * Helpers the upkeep worker and its callers share around the library. They cover the hidden
 * folders kept behind upkeep.hidden_lock, the "library" events listing the folders still being
 * removed with the thumbnail cache's size and cap, and the index's space report with its
 * compacting offer. Three requests queue upkeep jobs: a folder removal, a new thumbnail cap and
 * compacting. Each changes the shared state first and then queues its job, and compacting undoes
 * its changes when the job cannot be queued.
 */
#include "agent/upkeep/library.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/log_targets.h"
#include "core/log.h"
#include "db/settings.h"
#include "db/space.h"
#include "proto/message.h"
#include "scan/thumbs.h"

namespace morvel::agent {
namespace {

// Free disk kept on top of twice the live pages.
constexpr uint64_t kCompactReserve = 500000000;
// The space report offers compacting from this much free space (and a tenth
// of the file) on.
constexpr uint64_t kCompactOfferFrom = 100000000;

// A negative stored size is sent as null rather than as a number.
proto::Json thumbnail_bytes_json(const Upkeep& upkeep) {
  const int64_t bytes = upkeep.thumbnail_bytes.load();
  return bytes < 0 ? proto::Json(nullptr) : proto::Json(bytes);
}

// Strips ASCII blanks from both ends so that a value like " 42\n" still parses.
std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<int64_t> hidden_folder_ids(Upkeep& upkeep) {
  std::lock_guard lock(upkeep.hidden_lock);
  // A copy taken under the lock, so callers can read it without holding hidden_lock.
  return {upkeep.hidden_folders.begin(), upkeep.hidden_folders.end()};
}

bool queue_folder_removal(Upkeep& upkeep, int64_t folder_id) {
  {
    std::lock_guard lock(upkeep.hidden_lock);
    // The folder is marked hidden before its job is queued, so it is already hidden by the time
    // the worker runs the job.
    upkeep.hidden_folders.insert(folder_id);
  }
  return queue_upkeep_job(upkeep, UpkeepJob::remove_folder(folder_id));
}

proto::Json removing_folders_json(const std::vector<db::RemovedFolderRow>& folders) {
  proto::Json out = proto::Json::array();
  for (const auto& f : folders) out.push_back({{"id", f.id}, {"path", f.path}, {"photos", f.photos}});
  return out;
}

std::vector<db::RemovedFolderRow> still_removing(std::vector<db::RemovedFolderRow> folders) {
  // Folders with no photos left drop out of the "removing" list.
  std::erase_if(folders, [](const auto& f) { return f.photos <= 0; });
  return folders;
}

void publish_library_state(db::Connection& conn, const proto::OutputSender& out, Upkeep& upkeep) {
  auto removed = db::removed_folders(conn);
  // When the read fails, nothing is sent at all, not even the thumbnail fields.
  if (!removed) {
    log_event(LogLevel::Warn, log_target::kUpkeep, "reading the folders being removed",
              {{"error", removed.error().text()}});
    return;
  }
  proto::emit_event(out, "library",
                    {{"removing", removing_folders_json(still_removing(std::move(*removed)))},
                     {"thumbnailBytes", thumbnail_bytes_json(upkeep)},
                     {"thumbnailCap", upkeep.thumbnail_cap.load()}});
}

void publish_thumbnail_state(const proto::OutputSender& out, Upkeep& upkeep) {
  proto::emit_event(out, "library",
                    {{"thumbnailBytes", thumbnail_bytes_json(upkeep)}, {"thumbnailCap", upkeep.thumbnail_cap.load()}});
}

void measure_thumbnail_cache(Upkeep& upkeep, const std::filesystem::path& cache) {
  const uint64_t bytes = scan::thumbnail_cache_bytes(cache);
  // Clamped so that a size above INT64_MAX cannot turn negative in the signed counter.
  upkeep.thumbnail_bytes.store(static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX)));
}

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder) {
  // A set MORVEL_FREE_DISK takes the place of statvfs; if it does not parse, the result is none,
  // with no fallback to the disk.
  if (std::getenv("MORVEL_FREE_DISK")) return env_decimal("MORVEL_FREE_DISK");
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  // Blocks available to unprivileged users times the fragment size.
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

std::filesystem::path index_folder(const std::filesystem::path& index_path) {
  auto parent = index_path.parent_path();
  // A bare file name has an empty parent, which becomes the current folder.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::optional<uint64_t> env_decimal(const char* name) {
  const char* text = std::getenv(name);
  return text ? db::parse_setting_u64(trim_blanks(text)) : std::nullopt;
}

uint64_t compact_needs_bytes(const db::SpaceStats& s) {
  // Twice the live pages plus the 500,000,000-byte reserve: 100,000 live pages of 4096 bytes need
  // 819,200,000 + 500,000,000 = 1,319,200,000 bytes.
  return 2 * db::SpaceStats::positive(s.page_size) * s.live_pages() + kCompactReserve;
}

proto::Json compact_offer(const db::SpaceStats& s, std::optional<uint64_t> available) {
  const uint64_t file = s.file_bytes(), free = s.free_bytes();
  // There is no offer for an incremental index, under 100,000,000 free bytes, or free space under
  // a tenth of the file. A 2 GB file with 150 MB free gets none, since 1.5 GB is less than 2 GB.
  if (s.auto_vacuum == db::AutoVacuum::Incremental || free < kCompactOfferFrom || free * 10 < file) return nullptr;
  return {{"available", available ? proto::Json(*available) : proto::Json(nullptr)},
          {"frees", free},
          {"needs", compact_needs_bytes(s)}};
}

proto::Json space_report(db::Connection& conn, const std::filesystem::path& index_path) {
  auto measured = db::space_stats(conn);
  if (!measured) {
    log_event(LogLevel::Warn, log_target::kUpkeep, "measuring the index's free space",
              {{"error", measured.error().text()}});
    // A failed measurement gives a null report rather than an error.
    return nullptr;
  }
  const db::SpaceStats& s = *measured;
  auto available = free_disk_bytes(index_folder(index_path));
  return proto::Json{{"available", available ? proto::Json(*available) : proto::Json(nullptr)},
                     {"compact", compact_offer(s, available)},
                     {"fileBytes", s.file_bytes()},
                     {"freeBytes", s.free_bytes()},
                     {"incremental", s.auto_vacuum == db::AutoVacuum::Incremental}};
}

Result<void> set_thumbnail_cap(Upkeep& upkeep, db::Connection& conn, uint64_t bytes) {
  // The setting is stored first; if that fails, the in-memory cap, the budget clock and the queue
  // are all left untouched.
  MORVEL_TRY_VOID(db::set_setting(conn, db::kThumbnailsCap, std::to_string(bytes)));
  upkeep.thumbnail_cap.store(bytes);
  {
    std::lock_guard lock(upkeep.budget_lock);
    upkeep.budget_clock = std::chrono::steady_clock::now();
  }
  queue_upkeep_job(upkeep, UpkeepJob::housekeeping());  // a stopped upkeep reads the setting at its next start
  return {};
}

bool start_compacting(Upkeep& upkeep, uint64_t bytes_expected_back) {
  // The gate closes before the job is queued. If queuing fails, the steps are undone in reverse
  // order and the gate reopens last.
  upkeep.write_gate->close();
  upkeep.compact_bytes.store(bytes_expected_back);
  CleanupStatus compacting;
  compacting.state = CleanupStatus::State::Compacting;
  compacting.frees = bytes_expected_back;
  set_cleanup_detail(upkeep, compacting);
  if (queue_upkeep_job(upkeep, UpkeepJob::compact())) return true;
  set_cleanup_detail(upkeep, CleanupStatus{});
  upkeep.compact_bytes.store(0);
  upkeep.write_gate->open();
  return false;
}

}  // namespace morvel::agent
