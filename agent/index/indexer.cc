#include "agent/index/indexer.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "agent/index/index_cycle.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "db/lib.h"
#include "platform/executable.h"
#include "platform/memory.h"
#include "platform/priority.h"
#include "scan/runner.h"

namespace morvel::agent {

namespace {

// Waits for a wake until the next full walk is due, looking at the stop
// flag every `stop_check`. False when the thread must end.
bool wait_for_wake(IndexerInputs& in, std::chrono::steady_clock::time_point full_walk_due) {
  for (;;) {
    if (in.control->is_stopping()) return false;
    const auto left = full_walk_due - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto next = in.wake.recv_for(std::min<std::chrono::steady_clock::duration>(left, in.stop_check));
    if (next.closed) return false;
    if (next.item) break;
  }
  // Wakes already waiting ask for the same cycle.
  while (in.wake.try_recv()) {
  }
  return !in.control->is_stopping();
}

}  // namespace

void indexer_thread(IndexerInputs in) {
  set_thread_name("indexer");
  if (auto lowered = platform::lower_thread_priority(); lowered) {
    log_event(LogLevel::Info, "morvel_agent", "indexing runs at a lower priority", {field_display("priority", "utility")});
  } else {
    log_event(LogLevel::Warn, "morvel_agent", "indexing could not lower its priority, and runs at the ordinary one",
              {field_error("error", lowered.error())});
  }
  auto conn = db::open_index(in.index_path);
  if (!conn) {
    log_event(LogLevel::Error, "morvel_agent", "indexing stopped", {field_error("error", conn.error())});
    return;
  }
  // The walk and the passes read the same pages batch after batch.
  (void)db::keep_pages_cached(*conn);

  for (;;) {
    if (!scan::wait_while_held(*in.control)) return;
    // Every cycle walks every folder: at start, on every wake and when the
    // period without one has passed.
    if (auto cycle = run_index_cycle(*conn, in.cache, *in.control, *in.phase); !cycle)
      log_event(LogLevel::Error, "morvel_agent::indexer", "indexing cycle failed", {field_error("error", cycle.error())});
    in.phase->set(Phase::Idle);
    platform::release_free_memory();
    if (!wait_for_wake(in, std::chrono::steady_clock::now() + in.full_walk_period)) return;
  }
}

void idle_release_thread(IdleReleaseInputs in) {
  set_thread_name("idle-release");
  while (!in.control->is_stopping()) std::this_thread::sleep_for(in.tick);
}

std::filesystem::path bundled_models_archive_for(const std::optional<std::filesystem::path>& executable,
                                                 const char* morvel_bundled_models) {
  constexpr const char* kArchive = "models.tar.zst";
  if (morvel_bundled_models) return morvel_bundled_models;
  if (executable) {
    const auto folder = executable->parent_path();
    std::error_code ec;
    for (const auto& candidate : {folder / kArchive, folder.parent_path() / "Resources" / kArchive})
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return kArchive;
}

std::filesystem::path bundled_models_archive() {
  return bundled_models_archive_for(platform::current_executable(), std::getenv("MORVEL_BUNDLED_MODELS"));
}

}  // namespace morvel::agent
