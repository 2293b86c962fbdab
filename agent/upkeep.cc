#include "agent/upkeep.h"

#include <system_error>

#include "core/fault.h"
#include "db/lib.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

// The housekeeping thread: takes jobs until every sender is gone. It keeps
// its output and wake senders so that later jobs can publish and wake the
// indexer.
void housekeeping(Receiver<UpkeepJob> jobs, [[maybe_unused]] std::shared_ptr<Upkeep> upkeep,
                  std::shared_ptr<IndexControl> control, [[maybe_unused]] proto::OutputSender out,
                  [[maybe_unused]] IndexerWakeSender wake) {
  while (auto job = jobs.recv()) {
    if (control->is_stopping()) continue;  // drain without working
  }
}

}  // namespace

Result<UpkeepStarted> start_upkeep(const std::filesystem::path& index_path, const std::filesystem::path& cache,
                                   std::shared_ptr<IndexControl> control, proto::OutputSender out,
                                   IndexerWakeSender wake) {
  (void)cache;
  MORVEL_TRY(db::Connection conn, db::open_index(index_path));
  MORVEL_TRY(auto cap_text, db::get_setting(conn, db::kThumbnailsCap));

  UpkeepStarted started;
  started.upkeep = std::make_shared<Upkeep>();
  started.upkeep->thumbnail_cap = cap_text ? db::parse_setting_u64(*cap_text).value_or(0) : 0;
  auto [tx, rx] = make_channel<UpkeepJob>();
  started.upkeep->jobs = std::move(tx);
  try {
    started.housekeeping = std::thread(housekeeping, std::move(rx), started.upkeep, std::move(control),
                                       std::move(out), std::move(wake));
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

}  // namespace morvel::agent
