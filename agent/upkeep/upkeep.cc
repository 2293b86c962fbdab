/*
 * Implements the shared upkeep handle's operations. Jobs are queued under the jobs lock, so
 * queueing and stopping never overlap. Housekeeping is limited by the budget clock, and the
 * detailed cleanup state sits under its own lock with an atomic copy of its kind for readers that
 * take no lock. cleanup_status_json turns that state into the JSON sent in "cleanup" events.
 * pace_factor maps the indexer's control to a number: 3 when busy, otherwise 1, 3 or 0 by pace.
 */
#include "agent/upkeep/upkeep.h"

#include "agent/upkeep/job.h"
#include "proto/message.h"

namespace morvel::agent {
namespace {

// An end state is shown this long, then reads as idle.
constexpr auto kEndStateShown = std::chrono::seconds(60);

// Only the two running states have a kind of their own. Freed, Refused, Failed and Idle all map to
// Idle, so the atomic copy never shows an ended run as still working.
CleanupKind kind_of(CleanupStatus::State state) {
  switch (state) {
    case CleanupStatus::State::Freeing: return CleanupKind::Freeing;
    case CleanupStatus::State::Compacting: return CleanupKind::Compacting;
    default: return CleanupKind::Idle;
  }
}

}  // namespace

bool queue_upkeep_job(Upkeep& upkeep, UpkeepJob job) {
  std::lock_guard lock(upkeep.jobs_lock);
  // Sending under the lock means a concurrent stop_upkeep cannot reset the sender partway through
  // a send. Once stopped, `jobs` is empty and this returns false; it also returns false when the
  // send itself fails.
  return upkeep.jobs && upkeep.jobs->send(job);
}

bool queue_housekeeping_if_due(Upkeep& upkeep, std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::duration every) {
  {
    std::lock_guard lock(upkeep.budget_lock);
    const auto& last = upkeep.budget_clock;
    // A clock earlier than the last note counts as not due, and the subtraction is not made then.
    // Example with every = 600 s and last = 1000 s: now = 1500 s returns false; now = 1600 s notes
    // the time and queues.
    if (last && (now < *last || now - *last < every)) return false;
    // The time is noted before queueing, so it stays noted even when queueing then fails because
    // upkeep has stopped.
    upkeep.budget_clock = now;
  }
  // Queued after budget_lock is released, so budget_lock and jobs_lock are never held together.
  return queue_upkeep_job(upkeep, UpkeepJob::housekeeping());
}

void stop_upkeep(Upkeep& upkeep) {
  std::lock_guard lock(upkeep.jobs_lock);
  // Dropping the sender closes the queue from this side; every later queue_upkeep_job returns
  // false.
  upkeep.jobs.reset();
}

// Reads only the atomic copy, so no lock is needed. Because the detail is assigned before the kind
// is stored, this can briefly lag what cleanup_detail returns.
CleanupKind cleanup_status(const Upkeep& upkeep) { return static_cast<CleanupKind>(upkeep.cleanup.load()); }

CleanupStatus cleanup_detail(Upkeep& upkeep) {
  std::lock_guard lock(upkeep.cleanup_lock);
  return upkeep.cleanup_detail;
}

void set_cleanup_detail(Upkeep& upkeep, const CleanupStatus& status) {
  std::lock_guard lock(upkeep.cleanup_lock);
  upkeep.cleanup_detail = status;
  // The kind is stored while the lock is still held, so two concurrent setters cannot leave one
  // setter's kind next to the other's detail.
  upkeep.cleanup.store(static_cast<uint8_t>(kind_of(status.state)));
}

proto::Json cleanup_status_json(const CleanupStatus& s, bool paused, std::chrono::steady_clock::time_point now) {
  using State = CleanupStatus::State;
  const bool ended = s.state == State::Freed || s.state == State::Refused || s.state == State::Failed;
  // An instant in the future has not passed yet.
  if (ended && now >= s.at && now - s.at >= kEndStateShown) return {{"state", "idle"}};
  switch (s.state) {
    case State::Freeing:
      // The pause flag is reported only while freeing.
      return {{"paused", paused}, {"reclaimed", s.reclaimed}, {"state", "freeing"}, {"total", s.total}};
    case State::Compacting: return {{"frees", s.frees}, {"state", "compacting"}};
    case State::Freed: return {{"compacted", s.compacted}, {"freed", s.freed}, {"state", "freed"}};
    case State::Refused: return {{"available", s.available}, {"needs", s.needs}, {"state", "refused"}};
    case State::Failed: return {{"state", "failed"}};
    default: return {{"state", "idle"}};
  }
}

proto::Json cleanup_status_json(Upkeep& upkeep, const IndexControl& control) {
  // Uses the control's current pause flag and the steady clock's current time.
  return cleanup_status_json(cleanup_detail(upkeep), control.is_paused(), std::chrono::steady_clock::now());
}

int pace_factor(const IndexControl& control) {
  // Busy takes precedence over the pace and gives 3. Otherwise Gentle gives 1, Yield gives 3, and
  // any other pace gives 0.
  if (control.is_busy()) return 3;
  switch (control.current_pace()) {
    case Pace::Gentle: return 1;
    case Pace::Yield: return 3;
    default: return 0;
  }
}

void publish_cleanup(const UpkeepJobContext& job) {
  // Sends the current state, read under the cleanup lock, as a "cleanup" event on the job's
  // output.
  proto::emit_event(job.out, "cleanup", cleanup_status_json(job.upkeep, job.control));
}

}  // namespace morvel::agent
