#include "agent/index/indexer.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "agent/index/idle_release.h"
#include "agent/index/index_cycle.h"
#include "agent/index/progress.h"
#include "agent/index/watch.h"
#include "agent/log_targets.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "db/lib.h"
#include "platform/memory.h"
#include "platform/priority.h"
#include "scan/runner.h"

namespace morvel::agent {

namespace {

using Clock = std::chrono::steady_clock;

// The index, opened once. One that does not open is logged once and tried
// again every `open_retry` until it opens or the thread must end: a disk
// that was not mounted yet must not leave the library unindexed until the
// agent starts again.
std::optional<db::Connection> open_with_retries(IndexerInputs& in) {
  bool logged = false;
  for (;;) {
    auto conn = db::open_index(in.index_path);
    if (conn) {
      if (logged) log_event(LogLevel::Info, "morvel_agent", "indexing opened the index");
      return std::move(*conn);
    }
    if (!logged) {
      log_event(LogLevel::Error, "morvel_agent", "indexing could not open the index, trying again every 30 s",
                {field_error("error", conn.error())});
      logged = true;
    }
    for (const auto until = Clock::now() + in.open_retry; Clock::now() < until;) {
      if (in.control->is_stopping()) return std::nullopt;
      // Wakes meanwhile ask for the cycle that runs once the index opens.
      auto wake = in.wake.recv_for(std::min<Clock::duration>(in.stop_check, until - Clock::now()));
      if (wake.closed) return std::nullopt;
    }
  }
}

enum class Got { Wake, TimedOut, Closed, Stopped };
struct Received {
  Got got = Got::TimedOut;
  IndexerWake kind = IndexerWake::LookAgain;
};

// One wake, waited for at most `limit` (none at all for a limit of zero),
// looking at the stop flag every `stop_check` meanwhile, and, when `back` is
// given, every `return_poll` whether a folder that was away is back: that
// counts as a wake to look again.
Received receive(IndexerInputs& in, Clock::duration limit, const std::function<bool()>& back = {}) {
  const auto until = Clock::now() + limit;
  auto next_look = Clock::now() + in.return_poll;
  for (;;) {
    if (in.control->is_stopping()) return {Got::Stopped};
    const auto now = Clock::now();
    auto slice = std::min<Clock::duration>(std::max<Clock::duration>(until - now, Clock::duration::zero()), in.stop_check);
    if (back) slice = std::min<Clock::duration>(slice, std::max<Clock::duration>(next_look - now, Clock::duration::zero()));
    auto next = in.wake.recv_for(slice);
    if (next.item) return {Got::Wake, *next.item};
    if (next.closed) return {Got::Closed};
    if (back && Clock::now() >= next_look) {
      if (back()) return {Got::Wake, IndexerWake::LookAgain};
      next_look = Clock::now() + in.return_poll;
    }
    if (Clock::now() >= until) return {Got::TimedOut};
  }
}

// After a change: further wakes, until `gather_quiet` passes without one,
// `gather_longest` has passed, or stop. A walk-all wake among them sets
// `walk_all`.
void gather_changes(IndexerInputs& in, bool& walk_all) {
  const auto began = Clock::now();
  while (Clock::now() - began < in.gather_longest && !in.control->is_stopping()) {
    const Received r = receive(in, in.gather_quiet);
    if (r.got != Got::Wake) return;
    if (r.kind == IndexerWake::WalkAll) walk_all = true;
  }
}

// Waits for what starts the next cycle, at most `limit`; a wait that runs
// out is the periodic full walk when `timed_out_walks_all`, else a cycle that
// walks no folder (a failed cycle tried again). False when the thread must
// end.
bool wait_for_next_cycle(IndexerInputs& in, Clock::duration limit, bool timed_out_walks_all, bool& walk_all,
                         const std::function<bool()>& back) {
  const Received r = receive(in, limit, back);
  switch (r.got) {
    case Got::Closed:
    case Got::Stopped: return false;
    case Got::TimedOut: walk_all = timed_out_walks_all; break;
    case Got::Wake:
      walk_all = r.kind == IndexerWake::WalkAll;
      if (r.kind == IndexerWake::FileChanges) gather_changes(in, walk_all);
      break;
  }
  // Wakes already waiting ask for the same cycle.
  while (auto more = in.wake.try_recv())
    if (*more == IndexerWake::WalkAll) walk_all = true;
  return true;
}

// How long after the `failures`-th failed cycle in a row the next is tried.
Clock::duration retry_delay(const IndexerInputs& in, int failures) {
  Clock::duration delay = in.retry_first;
  for (int i = 1; i < failures && delay < in.retry_longest; ++i) delay *= 2;
  return std::min<Clock::duration>(delay, in.retry_longest);
}

// Asked by the passes between batches: a wake is waiting, and this cycle
// may give way to it (at once, unless the cycle before gave way too).
class GiveWay {
 public:
  explicit GiveWay(IndexerInputs& in) : in_(in) {}

  void cycle_begins() {
    began_ = Clock::now();
    gave_way_before_ = gave_way_;
    gave_way_ = false;
  }
  bool gave_way() const { return gave_way_; }
  bool operator()() {
    if (!in_.wake.pending()) return false;
    if (gave_way_before_ && Clock::now() - began_ < in_.give_way_spacing) return false;
    gave_way_ = true;
    return true;
  }

 private:
  IndexerInputs& in_;
  Clock::time_point began_ = Clock::now();
  bool gave_way_before_ = false;
  bool gave_way_ = false;
};

}  // namespace

void indexer_thread(IndexerInputs in) {
  set_thread_name("indexer");
  if (auto lowered = platform::lower_thread_priority(); lowered) {
    log_event(LogLevel::Info, "morvel_agent", "indexing runs at a lower priority", {field_display("priority", "utility")});
  } else {
    log_event(LogLevel::Warn, "morvel_agent", "indexing could not lower its priority, and runs at the ordinary one",
              {field_error("error", lowered.error())});
  }
  auto conn = open_with_retries(in);
  if (!conn) return;
  // The walk and the passes read the same pages batch after batch.
  (void)db::keep_pages_cached(*conn);

  const IndexerConfig config{in.index_path, in.cache, in.models, in.places};
  FolderWatch watch = make_folder_watch(in.wake_sender, in.watch_options);
  auto give_way = std::make_shared<GiveWay>(in);
  in.control->wake_waiting = [give_way] { return (*give_way)(); };
  bool walk_all = true;
  auto last_full_walk = Clock::now();
  int failures = 0;  // failed cycles in a row, or cycles that left a folder to walk again
  while (scan::wait_while_held(*in.control)) {
    give_way->cycle_begins();
    auto cycle = run_index_cycle(*conn, config, *in.control, *in.phase, watch, walk_all);
    // A folder whose walk failed (logged there) is walked again as a failed
    // cycle is tried again.
    if (!cycle || !watch.walk_again.empty()) {
      ++failures;
      if (!cycle)
        log_event(LogLevel::Error, log_target::kIndexer, "indexing cycle failed", {field_error("error", cycle.error())});
      log_event(LogLevel::Info, log_target::kIndexer, "indexing tries again later",
                {field("after_ms", std::chrono::duration_cast<std::chrono::milliseconds>(retry_delay(in, failures)).count())});
    } else {
      failures = 0;
      if (give_way->gave_way())
        log_event(LogLevel::Info, log_target::kIndexer, "indexing gave way to newer changes and carries on after them");
    }
    in.phase->set(Phase::Idle);
    db::release_cached_pages(*conn);
    platform::release_free_memory();
    // Trimming and measuring the thumbnail cache follows indexing, spaced
    // by upkeep's budget clock.
    if (in.upkeep)
      queue_housekeeping_if_due(*in.upkeep, Clock::now(), std::chrono::duration_cast<Clock::duration>(in.housekeeping_every));
    // A full walk that failed is not counted: the next periodic one comes as
    // it would have.
    if (walk_all && cycle) last_full_walk = Clock::now();

    // Polled folders are kept up to date only by full walks.
    const auto period = watch.system && watch.polled.empty() ? in.full_walk_watched : in.full_walk_polled;
    const auto elapsed = Clock::now() - last_full_walk;
    auto wait = elapsed > period ? Clock::duration::zero() : std::chrono::duration_cast<Clock::duration>(period - elapsed);
    // A failed cycle is tried again before then, walking no folder of its
    // own accord but those whose walk failed: what failed is the index, not
    // the folders, and a library's full walk every minute while a disk stays
    // full would cost more than the waiting passes gain.
    bool timed_out_walks_all = true;
    if (failures > 0 && retry_delay(in, failures) < wait) {
      wait = retry_delay(in, failures);
      timed_out_walks_all = false;
    }
    // A folder that is away comes back without an event: looked for.
    std::function<bool()> back;
    if (!watch.away.empty()) back = [&] { return any_folder_back(watch, folder_reachability(*conn)); };
    if (!wait_for_next_cycle(in, wait, timed_out_walks_all, walk_all, back)) break;
  }
  in.control->wake_waiting = nullptr;
}

void idle_release_thread(IdleReleaseInputs in) {
  set_thread_name("idle-release");
  std::optional<db::Connection> conn;
  bool logged = false;
  auto next_try = Clock::now();
  ProgressMemory memory;
  while (!in.control->is_stopping()) {
    if (!conn && Clock::now() >= next_try) {
      if (auto opened = db::open_index_read_only(in.index_path)) {
        conn = std::move(*opened);
        if (logged) log_event(LogLevel::Info, "morvel_agent", "progress reporting is available");
      } else {
        if (!logged)
          log_event(LogLevel::Error, "morvel_agent", "progress reporting is unavailable, trying again every 30 s",
                    {field_error("error", opened.error())});
        logged = true;
        next_try = Clock::now() + in.open_retry;
      }
    }
    release_idle(in.index_path, in.text_tower.get(), init_search_idle(), Clock::now());
    if (conn && progress_step(*conn, in.models, *in.control, *in.phase, in.out, memory) == ProgressStep::ChannelClosed)
      return;
    in.control->wait_for_stop(in.tick);
  }
}

}  // namespace morvel::agent
