// Freeing up space: an index in incremental auto-vacuum mode gives its free
// pages back to the disk in small steps on the upkeep worker, each followed by
// a pause in proportion to its length and the pace, so the write lock is never
// held for long. The run's place is kept in the setting "index.cleanup", so a
// run cut short by a quit resumes at the next start.
//
//   resume_or_start_freeing(job);                 // at the worker's start
//   if (job.freeing) tend_freeing(job, Clock::now());
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "agent/upkeep/job.h"

namespace morvel::agent {

// Free bytes that start a run at start by themselves (incremental mode only).
inline constexpr uint64_t kFreeingStartsAt = 16000000;

// Resumes a run recorded in "index.cleanup" ("interrupted"), or starts one
// when the index is incremental and at least 16,000,000 bytes are free
// ("at start"). Sets job.freeing when a run begins.
void resume_or_start_freeing(UpkeepJobContext& job);

// Begins a run for `why` ("interrupted", "at start", "folder removed"): none
// when measuring fails, nothing is free or the index is not incremental (a
// recorded state is then deleted). Records the run, logs it, publishes
// "cleanup" with the state freeing.
std::optional<FreeingRun> begin_freeing(UpkeepJobContext& job, std::string_view why);

// Pages one step frees: 100 while busy or at the pace "yield", else 1000.
uint64_t step_pages(const IndexControl& control);

// When the next step is due: the last step plus its duration × 0 (full),
// × 1 (gentle) or × 3 (yield, or busy), that pause never above 5 s.
FreeingRun::Clock::time_point step_due(const FreeingRun& run, const IndexControl& control);

// When the worker must look at the run again: 100 ms from `now` while paused,
// else the earlier of that and the step's due time.
FreeingRun::Clock::time_point next_look(const FreeingRun& run, const IndexControl& control,
                                        FreeingRun::Clock::time_point now);

// What the worker does with the run when its wait ends: notes a change of the
// paused flag (logged and published), and takes a step when not paused and
// due. The run ends (job.freeing cleared) when the last page is freed or a
// step fails.
void tend_freeing(UpkeepJobContext& job, FreeingRun::Clock::time_point now);

// One step, whether due or not.
void freeing_step(UpkeepJobContext& job);

// Raises the run's total by the pages that became free since (a folder
// removal); on failure the run goes on with its old total.
void add_to_freeing(UpkeepJobContext& job);

// Logged when the worker ends with a run in progress.
void report_freeing_stopped(const FreeingRun& run);

// The error with the index's folder named when SQLite said the disk is full.
Error name_full_disk(Error error, const std::filesystem::path& index_path);

}  // namespace morvel::agent
