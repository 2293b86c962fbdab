/*
 * Runs the paced freeing of the index's free pages. resume_or_start_freeing or begin_freeing
 * builds a FreeingRun from the measured free pages and any recorded "total freed" setting.
 * tend_freeing and next_look decide when freeing_step runs, and each step is one transaction that
 * vacuums up to 100 or 1000 pages and rewrites the recorded counts. The run in job.freeing is the
 * only state kept between calls, and it changes only after a step commits. The last step deletes
 * the record and publishes the state freed; a failed step drops the run but keeps the last
 * committed record for the next start.
 */
#include "agent/upkeep/freeing.h"

#include <algorithm>
#include <string>

#include "agent/upkeep/library.h"
#include "core/log.h"
#include "db/settings.h"
#include "db/space.h"

namespace morvel::agent {
namespace {

using Clock = FreeingRun::Clock;
using std::chrono::milliseconds;

// Pages per step when the user is not busy and the pace is not yield; kGentleStepPages is used
// otherwise.
constexpr uint64_t kStepPages = 1000;
constexpr uint64_t kGentleStepPages = 100;
// Cap on the pause after a step, whatever the step's length and the pace factor.
constexpr auto kLongestPause = std::chrono::seconds(5);
// While paused or waiting for a step, the worker looks at the run again at least this often.
constexpr auto kLongestWait = milliseconds(100);
// Between steps, progress is published at most once per this interval rather than after every
// step.
constexpr auto kPublishEvery = milliseconds(250);

std::string ms_since(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// The recorded setting's text, total first and then freed: 2500 and 1200 give "2500 1200".
std::string counts_text(uint64_t total, uint64_t freed) {
  return std::to_string(total) + " " + std::to_string(freed);
}

void publish_freeing(UpkeepJobContext& job, const FreeingRun& run) {
  CleanupStatus s;
  s.state = CleanupStatus::State::Freeing;
  s.reclaimed = run.freed_bytes();
  s.total = run.total_bytes();
  set_cleanup_detail(job.upkeep, s);
  publish_cleanup(job);
}

// Deleting the row forgets the run, so the next start measures the free space afresh instead of
// resuming.
Result<void> forget_recorded_state(db::Connection& conn) {
  return conn.execute("DELETE FROM setting WHERE key = ?1", std::vector<db::SqlValue>{std::string(db::kIndexCleanup)});
}

struct Stepped {
  uint64_t freed = 0;    // pages this step gave back
  bool done = false;     // no free page left
};

// One transaction: the vacuum and the run's recorded place commit together,
// so a quit or a failure at any point leaves a state the next start resumes.
Result<Stepped> vacuum_step(db::Connection& conn, FreeingRun& run, uint64_t pages) {
  MORVEL_TRY(auto tx, db::Transaction::begin(conn, true));
  MORVEL_TRY(int64_t before, db::pragma_integer(conn, "freelist_count"));
  // The vacuum is skipped when the free list is already empty. The counts before and after give
  // what this step freed: 2500 before and 2400 after a 100-page step give 100.
  if (before > 0) MORVEL_TRY_VOID(conn.exec("PRAGMA incremental_vacuum(" + std::to_string(pages) + ")"));
  MORVEL_TRY(int64_t after, db::pragma_integer(conn, "freelist_count"));
  Stepped s;
  s.freed = before > after ? static_cast<uint64_t>(before - after) : 0;
  const uint64_t freed = run.freed_pages + s.freed;
  // The total never falls below the freed count, even when pages made free after the run began are
  // freed too.
  const uint64_t total = std::max(run.total_pages, freed);
  // Done when the free list is empty; the record is then deleted rather than rewritten, inside the
  // same transaction.
  s.done = after <= 0;
  if (s.done) MORVEL_TRY_VOID(forget_recorded_state(conn));
  else MORVEL_TRY_VOID(db::set_setting(conn, db::kIndexCleanup, counts_text(total, freed)));
  MORVEL_TRY_VOID(tx.commit());
  // The run changes only after the commit, so a failed step leaves its counts matching the last
  // committed record.
  run.freed_pages = freed;
  run.total_pages = total;
  return s;
}

void finish_run(UpkeepJobContext& job, const FreeingRun& run) {
  // A checkpoint that fails or truncates nothing is only logged as log_truncated false; the run
  // still finishes.
  auto truncated = db::checkpoint_wal(job.conn);
  log_event(LogLevel::Info, kUpkeepTarget, "space freed in the index",
            {{"freed_bytes", std::to_string(run.freed_bytes())},
             {"total_bytes", std::to_string(run.total_bytes())},
             {"this_run_bytes", std::to_string((run.freed_pages - run.freed_at_start) * run.page_size)},
             {"steps", std::to_string(run.steps)},
             {"log_truncated", truncated && *truncated ? "true" : "false"},
             {"took_ms", ms_since(run.started)}});
  CleanupStatus s;
  s.state = CleanupStatus::State::Freed;
  s.freed = run.freed_bytes();
  s.compacted = false;
  s.at = Clock::now();
  set_cleanup_detail(job.upkeep, s);
  publish_cleanup(job);
}

}  // namespace

Error name_full_disk(Error error, const std::filesystem::path& index_path) {
  // Matched on SQLite's message text; any other error passes through unchanged.
  if (error.text().find("database or disk is full") == std::string::npos) return error;
  return std::move(error).context("the disk holding " + index_folder(index_path).string() + " is full");
}

void resume_or_start_freeing(UpkeepJobContext& job) {
  auto recorded = db::read_cleanup_state(job.conn);
  // A recorded state that cannot be read starts no run at all, not even a measured one.
  if (!recorded) {
    log_event(LogLevel::Warn, kUpkeepTarget, "reading an interrupted cleanup", {{"error", recorded.error().text()}});
    return;
  }
  // A recorded run resumes whatever the free space, even under kFreeingStartsAt; begin_freeing
  // still drops it when nothing is free.
  if (*recorded) {
    job.freeing = begin_freeing(job, "interrupted");
    return;
  }
  auto s = db::space_stats(job.conn);
  if (!s) {
    log_event(LogLevel::Warn, kUpkeepTarget, "measuring the index's free space", {{"error", s.error().text()}});
    return;
  }
  if (s->auto_vacuum == db::AutoVacuum::Incremental && s->free_bytes() >= kFreeingStartsAt)
    job.freeing = begin_freeing(job, "at start");
}

std::optional<FreeingRun> begin_freeing(UpkeepJobContext& job, std::string_view why) {
  const auto did_not_start = [](const Error& e) {
    log_event(LogLevel::Warn, kUpkeepTarget, "freeing up space did not start", {{"error", e.text()}});
    return std::nullopt;
  };
  auto s = db::space_stats(job.conn);
  if (!s) return did_not_start(s.error());
  auto recorded = db::read_cleanup_state(job.conn);
  if (!recorded) return did_not_start(recorded.error());

  const uint64_t free_pages = db::SpaceStats::positive(s->freelist_count);
  // With nothing free or a non-incremental index, a leftover record is deleted so that later
  // starts stop trying to resume it.
  if (free_pages == 0 || s->auto_vacuum != db::AutoVacuum::Incremental) {
    if (*recorded)
      if (auto forgot = forget_recorded_state(job.conn); !forgot) return did_not_start(forgot.error());
    return std::nullopt;
  }
  FreeingRun run;
  run.freed_pages = *recorded ? (*recorded)->freed_pages : 0;
  // A resumed total is the larger of the recorded total and the pages free now plus those already
  // freed. Recorded 500 and 200 with 400 free give max(500, 600) = 600.
  run.total_pages = *recorded ? std::max((*recorded)->total_pages, free_pages + run.freed_pages) : free_pages;
  run.page_size = db::SpaceStats::positive(s->page_size);
  // The record is written before the run exists; if the write fails there is no run, and a full
  // disk names the index's folder.
  if (auto stored = db::set_setting(job.conn, db::kIndexCleanup, counts_text(run.total_pages, run.freed_pages));
      !stored)
    return did_not_start(name_full_disk(std::move(stored.error()), job.index_path));

  log_event(LogLevel::Info, kUpkeepTarget, "freeing up space in the index",
            {{"why", std::string(why)},
             {"total_bytes", std::to_string(run.total_bytes())},
             {"freed_bytes", std::to_string(run.freed_bytes())}});
  const auto now = Clock::now();
  // last_step_took stays zero here, so step_due puts the first step at once.
  run.started = run.last_step = run.last_publish = now;
  run.freed_at_start = run.freed_pages;
  // Starting from the current flag means tend_freeing logs only the changes that come later.
  run.paused = job.control.is_paused();
  publish_freeing(job, run);
  return run;
}

uint64_t step_pages(const IndexControl& control) {
  return control.is_busy() || control.current_pace() == Pace::Yield ? kGentleStepPages : kStepPages;
}

Clock::time_point step_due(const FreeingRun& run, const IndexControl& control) {
  // A 2 s step at yield (factor 3) gives 6 s, which is capped to 5 s; at full the factor 0 makes
  // every step due at once.
  const auto pause = std::min<Clock::duration>(run.last_step_took * pace_factor(control), kLongestPause);
  return run.last_step + pause;
}

Clock::time_point next_look(const FreeingRun& run, const IndexControl& control, Clock::time_point now) {
  if (control.is_paused()) return now + kLongestWait;
  return std::min(now + kLongestWait, step_due(run, control));
}

void tend_freeing(UpkeepJobContext& job, Clock::time_point now) {
  FreeingRun& run = *job.freeing;
  const bool paused = job.control.is_paused();
  if (paused != run.paused) {
    run.paused = paused;
    log_event(LogLevel::Info, kUpkeepTarget, paused ? "freeing up space paused" : "freeing up space resumed",
              {{"freed_bytes", std::to_string(run.freed_bytes())}, {"total_bytes", std::to_string(run.total_bytes())}});
    publish_freeing(job, run);
  }
  // A paused run takes no step however overdue, but a change of the flag is still logged and
  // published.
  if (paused || now < step_due(run, job.control)) return;
  freeing_step(job);
}

void freeing_step(UpkeepJobContext& job) {
  FreeingRun& run = *job.freeing;
  const auto began = Clock::now();
  auto stepped = vacuum_step(job.conn, run, step_pages(job.control));
  if (!stepped) {
    // The failed transaction is rolled back, the run is dropped and the cleanup detail is reset,
    // while the last committed record stays for the next start.
    job.conn.roll_back_after_failure();
    log_event(LogLevel::Warn, kUpkeepTarget, "freeing up space stopped until the next start",
              {{"error", name_full_disk(std::move(stepped.error()), job.index_path).text()},
               {"freed_bytes", std::to_string(run.freed_bytes())}});
    job.freeing.reset();
    set_cleanup_detail(job.upkeep, CleanupStatus{});
    publish_cleanup(job);
    return;
  }
  const auto now = Clock::now();
  run.last_step_took = now - began;
  run.last_step = now;
  ++run.steps;
  if (stepped->done) {
    finish_run(job, run);
    job.freeing.reset();
    return;
  }
  // A finished run has already published through finish_run; this covers only the steps in
  // between.
  if (now - run.last_publish >= kPublishEvery) {
    publish_freeing(job, run);
    run.last_publish = now;
  }
}

void add_to_freeing(UpkeepJobContext& job) {
  FreeingRun& run = *job.freeing;
  // The state is handed to db::record_cleanup_state and the run reads its total back afterwards,
  // so it follows the total that was recorded; a failed write keeps the old total.
  db::CleanupState state{run.total_pages, run.freed_pages, static_cast<int64_t>(run.page_size)};
  if (auto recorded = db::record_cleanup_state(job.conn, state); !recorded) {
    log_event(LogLevel::Warn, kUpkeepTarget, "adding to the space being freed",
              {{"error", name_full_disk(std::move(recorded.error()), job.index_path).text()}});
    return;
  }
  run.total_pages = state.total_pages;
}

void report_freeing_stopped(const FreeingRun& run) {
  log_event(LogLevel::Info, kUpkeepTarget, "freeing up space stopped until the next start",
            {{"freed_bytes", std::to_string(run.freed_bytes())}, {"total_bytes", std::to_string(run.total_bytes())}});
}

}  // namespace morvel::agent
