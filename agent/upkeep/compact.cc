#include "agent/upkeep/compact.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "agent/upkeep/freeing.h"
#include "agent/upkeep/library.h"
#include "core/fault.h"
#include "core/log.h"
#include "db/space.h"

namespace morvel::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string took_ms(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

void set_state(UpkeepJobContext& job, CleanupStatus status) {
  status.at = Clock::now();
  set_cleanup_detail(job.upkeep, status);
}
void set_failed(UpkeepJobContext& job) {
  CleanupStatus s;
  s.state = CleanupStatus::State::Failed;
  set_state(job, s);
}

// MORVEL_COMPACT_HOLD_MS: milliseconds to hold the write lock before
// compacting, so that tests can watch writers wait. Anything but an unsigned
// decimal (blanks around it and a leading "+" allowed) means no hold.
std::optional<uint64_t> test_hold_ms() { return env_decimal("MORVEL_COMPACT_HOLD_MS"); }

void test_hold(UpkeepJobContext& job) {
  auto ms = test_hold_ms();
  if (!ms) return;
  if (auto begun = job.conn.exec("BEGIN IMMEDIATE"); !begun) {
    log_event(LogLevel::Warn, kUpkeepTarget, "the test hold before compacting did not start",
              {{"error", begun.error().text()}});
    return;
  }
  const auto until = Clock::now() + milliseconds(*ms);
  while (Clock::now() < until && !job.control.is_stopping()) {
    job.control.wait_for_stop(std::min<Clock::duration>(milliseconds(100), until - Clock::now()));
  }
  if (auto done = job.conn.exec("COMMIT"); !done) {
    log_event(LogLevel::Warn, kUpkeepTarget, "the test hold before compacting did not start",
              {{"error", done.error().text()}});
    job.conn.roll_back_after_failure();
  }
}

enum class VacuumEnd { Done, Quit };

// Runs VACUUM while a watcher interrupts it once the stop flag is set. The
// watcher is joined before this returns, so it never touches a closed
// connection.
Result<VacuumEnd> vacuum(UpkeepJobContext& job) {
  std::atomic<bool> done{false};
  std::atomic<bool> interrupted{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      while (!done.load()) {
        if (interrupted.load() || job.control.is_stopping()) {
          interrupted.store(true);
          job.conn.interrupt();
          std::this_thread::sleep_for(milliseconds(10));
        } else {
          job.control.wait_for_stop(milliseconds(100));
        }
      }
    });
  } catch (const std::system_error&) {
    fault("the VACUUM watcher would not start");
  }
  auto ran = job.conn.exec("PRAGMA auto_vacuum = INCREMENTAL; VACUUM;");
  done.store(true);
  watcher.join();
  if (ran) return VacuumEnd::Done;
  if (interrupted.load()) return VacuumEnd::Quit;
  return fail_with(std::move(ran.error()), "VACUUM");
}

struct Compacted {
  uint64_t before_bytes = 0;
  uint64_t after_bytes = 0;
};

// Everything after the test hold up to an incremental index. Refusal is not
// an error: it is answered through `refused`.
Result<std::optional<Compacted>> rebuild(UpkeepJobContext& job, uint64_t available, bool& quit) {
  MORVEL_TRY(db::SpaceStats before, db::space_stats(job.conn));
  const uint64_t needs = compact_needs_bytes(before);
  if (available < needs) {
    job.control.hold.store(0);
    log_event(LogLevel::Warn, kUpkeepTarget, "compacting refused, not enough free disk",
              {{"needs_bytes", std::to_string(needs)}, {"available_bytes", std::to_string(available)}});
    CleanupStatus s;
    s.state = CleanupStatus::State::Refused;
    s.needs = needs;
    s.available = available;
    set_state(job, s);
    return std::nullopt;
  }
  // VACUUM's full copy goes to a temporary file, in the folder start-up
  // chose for the process (the index's own), not into memory.
  MORVEL_TRY_VOID(job.conn.exec("PRAGMA temp_store = FILE"), "putting VACUUM's copy beside the index");
  auto vacuumed = vacuum(job);
  auto put_back = job.conn.exec("PRAGMA temp_store = DEFAULT");
  MORVEL_TRY(VacuumEnd end, std::move(vacuumed));
  if (end == VacuumEnd::Quit) {
    quit = true;
    return std::nullopt;
  }
  if (!put_back) return fail_with(std::move(put_back.error()), "putting the temporary store back");
  MORVEL_TRY(db::SpaceStats after, db::space_stats(job.conn));
  if (after.auto_vacuum != db::AutoVacuum::Incremental) {
    return fail("VACUUM ran and the index is still not incremental");
  }
  (void)db::checkpoint_wal(job.conn);
  return Compacted{before.file_bytes(), after.file_bytes()};
}

}  // namespace

CompactEnd compact_index(UpkeepJobContext& job) {
  const auto finish = [&] {
    publish_cleanup(job);
    job.upkeep.write_gate->open();
    publish_library_state(job.conn, job.out, job.upkeep);
    return CompactEnd::Finished;
  };

  if (job.freeing) {
    // Compacting gives every free page back at once; the recorded place
    // stays and reads as nothing to free at the next start.
    log_event(LogLevel::Info, kUpkeepTarget, "freeing up space in steps gives way to compacting");
    job.freeing.reset();
  }
  auto measured = db::space_stats(job.conn);
  if (!measured) {
    log_event(LogLevel::Error, kUpkeepTarget, "compacting did not start", {{"error", measured.error().text()}});
    set_failed(job);
    return finish();
  }
  const uint64_t available = free_disk_bytes(index_folder(job.index_path)).value_or(0);
  const uint64_t frees = measured->free_bytes();
  CleanupStatus compacting;
  compacting.state = CleanupStatus::State::Compacting;
  compacting.frees = frees;
  set_cleanup_detail(job.upkeep, compacting);
  publish_cleanup(job);
  const auto started = Clock::now();
  log_event(LogLevel::Info, kUpkeepTarget, "compacting the library, indexing waits until it is done",
            {{"frees_bytes", std::to_string(frees)},
             {"file_bytes", std::to_string(measured->file_bytes())},
             {"needs_bytes", std::to_string(compact_needs_bytes(*measured))},
             {"available_bytes", std::to_string(available)}});

  // From here every way out clears the hold before the state changes.
  job.control.hold.store(1);
  test_hold(job);
  bool quit = false;
  auto rebuilt = rebuild(job, available, quit);
  job.control.hold.store(0);

  if (quit) {
    log_event(LogLevel::Info, kUpkeepTarget, "compacting stopped by a quit, the library is as it was",
              {{"took_ms", took_ms(started)}});
    set_cleanup_detail(job.upkeep, CleanupStatus{});
    publish_cleanup(job);
    job.upkeep.write_gate->open();
    return CompactEnd::StoppedByQuit;
  }
  if (!rebuilt) {
    log_event(LogLevel::Error, kUpkeepTarget, "compacting failed, the library is as it was",
              {{"error", name_full_disk(std::move(rebuilt.error()), job.index_path).text()}});
    set_failed(job);
  } else if (*rebuilt) {
    const Compacted& c = **rebuilt;
    const uint64_t freed = c.before_bytes > c.after_bytes ? c.before_bytes - c.after_bytes : 0;
    log_event(LogLevel::Info, kUpkeepTarget, "library compacted, it frees space by itself from now on",
              {{"freed_bytes", std::to_string(freed)},
               {"before_bytes", std::to_string(c.before_bytes)},
               {"after_bytes", std::to_string(c.after_bytes)},
               {"took_ms", took_ms(started)}});
    CleanupStatus s;
    s.state = CleanupStatus::State::Freed;
    s.freed = freed;
    s.compacted = true;
    set_state(job, s);
  }
  return finish();
}

}  // namespace morvel::agent
