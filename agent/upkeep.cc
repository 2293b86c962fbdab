#include "agent/upkeep.h"

#include <set>
#include <system_error>

#include "agent/compact.h"
#include "agent/folder_removal.h"
#include "agent/housekeeping.h"
#include "core/fault.h"
#include "core/log.h"
#include "db/folders.h"
#include "db/lib.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

// An end state is shown this long, then reads as idle.
constexpr auto kEndStateShown = std::chrono::seconds(60);

CleanupKind kind_of(CleanupStatus::State state) {
  switch (state) {
    case CleanupStatus::State::Freeing: return CleanupKind::Freeing;
    case CleanupStatus::State::Compacting: return CleanupKind::Compacting;
    default: return CleanupKind::Idle;
  }
}

// A compact job that will never run must not leave client writes held back.
void release_dropped_compacting(Upkeep& upkeep) {
  if (!upkeep.write_gate->is_closed()) return;
  if (cleanup_status(upkeep) == CleanupKind::Compacting) set_cleanup_detail(upkeep, CleanupStatus{});
  upkeep.write_gate->open();
}

void run_jobs(Receiver<UpkeepJob>& jobs, Housekeeping& hk) {
  std::set<int64_t> stalled;  // removals that failed; they wait for the next start
  while (!hk.control.is_stopping()) {
    auto job = jobs.recv();
    if (!job || hk.control.is_stopping()) return;
    switch (*job) {
      case UpkeepJob::Compact:
        if (compact_index(hk) == CompactEnd::StoppedByQuit) return;
        break;
      case UpkeepJob::RemoveFolders: remove_hidden_folders(hk, stalled); break;
      case UpkeepJob::Housekeeping: break;  // the thumbnail cache is not capped yet
    }
  }
}

// The housekeeping thread: its own read-write connection, with deleted
// content overwritten, then jobs one at a time until stop or the queue closes.
void housekeeping(Receiver<UpkeepJob> jobs, std::shared_ptr<Upkeep> upkeep, std::shared_ptr<IndexControl> control,
                  proto::OutputSender out, IndexerWakeSender wake, std::filesystem::path index_path,
                  std::filesystem::path cache) {
  {
    // Dropped before the gate is looked at, so that a compacting queued later
    // finds no receiver and start_compacting reopens the gate itself.
    Receiver<UpkeepJob> queue = std::move(jobs);
    auto conn = db::open_index(index_path);
    Result<void> ready = conn ? conn->exec("PRAGMA secure_delete = true") : Result<void>(std::unexpected(conn.error()));
    if (!ready) {
      log_event(LogLevel::Error, kUpkeepTarget, "housekeeping stopped", {{"error", ready.error().text()}});
    } else {
      Housekeeping hk{*conn, index_path, cache, *upkeep, *control, out, wake};
      run_jobs(queue, hk);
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
  tx.send(UpkeepJob::Housekeeping);
  started.upkeep->jobs = std::move(tx);
  try {
    started.housekeeping = std::thread(housekeeping, std::move(rx), started.upkeep, std::move(control),
                                       std::move(out), std::move(wake), index_path, cache);
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
  return started;
}

void stop_upkeep(Upkeep& upkeep) {
  std::lock_guard lock(upkeep.jobs_lock);
  upkeep.jobs.reset();
}

CleanupKind cleanup_status(const Upkeep& upkeep) { return static_cast<CleanupKind>(upkeep.cleanup.load()); }

CleanupStatus cleanup_detail(Upkeep& upkeep) {
  std::lock_guard lock(upkeep.cleanup_lock);
  return upkeep.cleanup_detail;
}

void set_cleanup_detail(Upkeep& upkeep, const CleanupStatus& status) {
  std::lock_guard lock(upkeep.cleanup_lock);
  upkeep.cleanup_detail = status;
  upkeep.cleanup.store(static_cast<uint8_t>(kind_of(status.state)));
}

proto::Json cleanup_status_json(const CleanupStatus& s, bool paused, std::chrono::steady_clock::time_point now) {
  using State = CleanupStatus::State;
  const bool ended = s.state == State::Freed || s.state == State::Refused || s.state == State::Failed;
  // An instant in the future has not passed yet.
  if (ended && now >= s.at && now - s.at >= kEndStateShown) return {{"state", "idle"}};
  switch (s.state) {
    case State::Freeing:
      return {{"paused", paused}, {"reclaimed", s.reclaimed}, {"state", "freeing"}, {"total", s.total}};
    case State::Compacting: return {{"frees", s.frees}, {"state", "compacting"}};
    case State::Freed: return {{"compacted", s.compacted}, {"freed", s.freed}, {"state", "freed"}};
    case State::Refused: return {{"available", s.available}, {"needs", s.needs}, {"state", "refused"}};
    case State::Failed: return {{"state", "failed"}};
    default: return {{"state", "idle"}};
  }
}

proto::Json cleanup_status_json(Upkeep& upkeep, const IndexControl& control) {
  return cleanup_status_json(cleanup_detail(upkeep), control.is_paused(), std::chrono::steady_clock::now());
}

void publish_cleanup(const Housekeeping& hk) {
  proto::emit_event(hk.out, "cleanup", cleanup_status_json(hk.upkeep, hk.control));
}

}  // namespace morvel::agent
