#include "agent/upkeep/worker.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "agent/upkeep/compact.h"
#include "agent/upkeep/folder_removal.h"
#include "agent/upkeep/freeing.h"
#include "agent/upkeep/housekeeping.h"
#include "agent/upkeep/job.h"
#include "agent/upkeep/pictures.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "db/folders.h"
#include "db/lib.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

using Clock = std::chrono::steady_clock;

// A compact job that will never run must not leave client writes held back.
void release_dropped_compacting(Upkeep& upkeep) {
  if (!upkeep.write_gate->is_closed()) return;
  if (cleanup_status(upkeep) == CleanupKind::Compacting) set_cleanup_detail(upkeep, CleanupStatus{});
  upkeep.write_gate->open();
}

// When the worker must wake without a job: the freeing run's next look, the
// picture run's or the sweep left due, whichever is first; none when nothing
// is pending.
std::optional<Clock::time_point> next_wake(const UpkeepJobContext& job, Clock::time_point now) {
  std::optional<Clock::time_point> at = job.sweep_at;
  auto sooner = [&](Clock::time_point look) { at = at ? std::min(*at, look) : look; };
  if (job.freeing) sooner(next_look(*job.freeing, job.control, now));
  if (job.pictures) sooner(next_picture_look(*job.pictures, job.control, now));
  return at;
}

// Runs one job; false when the thread must end (a quit stopped compacting).
bool run_job(UpkeepJobContext& job, const UpkeepJob& next) {
  switch (next.kind) {
    case UpkeepJob::Kind::Compact: return compact_index(job) != CompactEnd::StoppedByQuit;
    case UpkeepJob::Kind::RemoveFolder: remove_folder_from_index(job, next.folder_id); return true;
    case UpkeepJob::Kind::Housekeeping: run_housekeeping(job); return true;
  }
  return true;
}

void run_jobs(Receiver<UpkeepJob>& jobs, UpkeepJobContext& job) {
  resume_or_start_freeing(job);
  begin_pictures(job);
  for (;;) {
    if (job.control.is_stopping()) break;
    std::optional<UpkeepJob> next;
    bool closed = false;
    if (auto at = next_wake(job, Clock::now())) {
      auto got = jobs.recv_for(std::max<Clock::duration>(*at - Clock::now(), Clock::duration::zero()));
      next = std::move(got.item);
      closed = got.closed;
    } else {
      next = jobs.recv();
      closed = !next;
    }
    if (job.control.is_stopping() || closed) break;
    if (next) {
      if (!run_job(job, *next)) break;
      continue;
    }
    const auto now = Clock::now();
    if (job.sweep_at && now >= *job.sweep_at) run_timed_sweep(job);
    if (job.freeing) tend_freeing(job, now);
    if (job.pictures) tend_pictures(job, now);
  }
  if (job.freeing) report_freeing_stopped(*job.freeing);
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

Result<std::vector<UpkeepJob>> startup_jobs(db::Connection& conn, Upkeep& upkeep) {
  MORVEL_TRY(auto removed, db::removed_folders(conn));
  std::vector<UpkeepJob> jobs;
  // Removals a quit cut short are hidden again and finished first, in path
  // order.
  for (const auto& f : removed) {
    {
      std::lock_guard lock(upkeep.hidden_lock);
      upkeep.hidden_folders.insert(f.id);
    }
    log_event(LogLevel::Info, kUpkeepTarget, "finishing a folder removal that was interrupted",
              {field_text("path", f.path), {"left", std::to_string(f.photos)}});
    jobs.push_back(UpkeepJob::remove_folder(f.id));
  }
  jobs.push_back(UpkeepJob::housekeeping());
  return jobs;
}

Result<UpkeepStarted> start_upkeep(const std::filesystem::path& index_path, const std::filesystem::path& cache,
                                   std::shared_ptr<IndexControl> control, proto::OutputSender out,
                                   IndexerWakeSender wake) {
  MORVEL_TRY(db::Connection conn, db::open_index(index_path));
  MORVEL_TRY(auto cap_text, db::get_setting(conn, db::kThumbnailsCap));

  UpkeepStarted started;
  started.upkeep = std::make_shared<Upkeep>();
  started.upkeep->thumbnail_cap = cap_text ? db::parse_setting_u64(*cap_text).value_or(0) : 0;
  MORVEL_TRY(auto jobs, startup_jobs(conn, *started.upkeep));
  auto [tx, rx] = make_channel<UpkeepJob>();
  for (const UpkeepJob& job : jobs) tx.send(job);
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
