#include "agent/upkeep/worker.h"

#include <set>
#include <system_error>

#include "agent/upkeep/compact.h"
#include "agent/upkeep/folder_removal.h"
#include "agent/upkeep/job.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "db/folders.h"
#include "db/lib.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

// A compact job that will never run must not leave client writes held back.
void release_dropped_compacting(Upkeep& upkeep) {
  if (!upkeep.write_gate->is_closed()) return;
  if (cleanup_status(upkeep) == CleanupKind::Compacting) set_cleanup_detail(upkeep, CleanupStatus{});
  upkeep.write_gate->open();
}

void run_jobs(Receiver<UpkeepJob>& jobs, UpkeepJobContext& job) {
  std::set<int64_t> stalled;  // removals that failed; they wait for the next start
  while (!job.control.is_stopping()) {
    auto next = jobs.recv();
    if (!next || job.control.is_stopping()) return;
    switch (*next) {
      case UpkeepJob::Compact:
        if (compact_index(job) == CompactEnd::StoppedByQuit) return;
        break;
      case UpkeepJob::RemoveFolders: remove_hidden_folders(job, stalled); break;
      case UpkeepJob::FreeSpace: break;  // the thumbnail cache is not capped yet
    }
  }
}

// The worker thread: its own read-write connection, with deleted
// content overwritten, then jobs one at a time until stop or the queue closes.
void run_worker(Receiver<UpkeepJob> jobs, std::shared_ptr<Upkeep> upkeep, std::shared_ptr<IndexControl> control,
                  proto::OutputSender out, IndexerWakeSender wake, std::filesystem::path index_path,
                  std::filesystem::path cache) {
  set_thread_name("upkeep");
  {
    // Dropped before the gate is looked at, so that a compacting queued later
    // finds no receiver and start_compacting reopens the gate itself.
    Receiver<UpkeepJob> queue = std::move(jobs);
    auto conn = db::open_index(index_path);
    Result<void> ready = conn ? conn->exec("PRAGMA secure_delete = true") : Result<void>(std::unexpected(conn.error()));
    if (!ready) {
      log_event(LogLevel::Error, kUpkeepTarget, "housekeeping stopped", {{"error", ready.error().text()}});
    } else {
      UpkeepJobContext job{*conn, index_path, cache, *upkeep, *control, out, wake};
      run_jobs(queue, job);
    }
  }
  release_dropped_compacting(*upkeep);
}

}  // namespace

Result<UpkeepStarted> start_upkeep(const std::filesystem::path& index_path, const std::filesystem::path& cache,
                                   std::shared_ptr<IndexControl> control, proto::OutputSender out,
                                   IndexerWakeSender wake) {
  MORVEL_TRY(db::Connection conn, db::open_index(index_path));
  MORVEL_TRY(auto cap_text, db::get_setting(conn, db::kThumbnailsCap));
  MORVEL_TRY(auto removed, db::removed_folders(conn));

  UpkeepStarted started;
  started.upkeep = std::make_shared<Upkeep>();
  started.upkeep->thumbnail_cap = cap_text ? db::parse_setting_u64(*cap_text).value_or(0) : 0;
  auto [tx, rx] = make_channel<UpkeepJob>();
  // Removals a quit cut short are hidden again and finished first.
  for (const auto& f : removed) {
    started.upkeep->hidden_folders.insert(f.id);
    log_event(LogLevel::Info, kUpkeepTarget, "finishing a folder removal that was interrupted",
              {field_text("path", f.path), {"left", std::to_string(f.photos)}});
  }
  if (!removed.empty()) tx.send(UpkeepJob::RemoveFolders);
  tx.send(UpkeepJob::FreeSpace);
  started.upkeep->jobs = std::move(tx);
  try {
    started.worker = std::thread(run_worker, std::move(rx), started.upkeep, std::move(control),
                                       std::move(out), std::move(wake), index_path, cache);
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
  return started;
}

}  // namespace morvel::agent
