#include "agent/upkeep/housekeeping.h"

#include <string>

#include "agent/upkeep/library.h"
#include "core/log.h"

namespace morvel::agent {
namespace {

// Thumbnails no photo uses go first (a removed folder's may be too young for
// the sweep yet), so the cap keeps what the library still shows; without
// the hashes in use the trim can only go by age.
uint64_t trim_to_cap(UpkeepJobContext& job, uint64_t cap) {
  auto trimmed = scan::trim_thumbnail_cache(job.cache, cap, [&] { return scan::hashes_in_use(job.conn); });
  if (trimmed) return *trimmed;
  log_event(LogLevel::Warn, kUpkeepTarget, "reading the thumbnails in use failed; the oldest go first",
            {{"error", trimmed.error().text()}});
  return scan::trim_thumbnail_cache(job.cache, cap);
}

}  // namespace

void run_housekeeping(UpkeepJobContext& job) {
  if (const uint64_t cap = job.upkeep.thumbnail_cap.load(); cap != 0) {
    if (const uint64_t freed = trim_to_cap(job, cap); freed > 0)
      log_event(LogLevel::Info, kUpkeepTarget, "thumbnail cache trimmed to its cap",
                {{"freed", std::to_string(freed)}, {"cap", std::to_string(cap)}});
  }
  measure_thumbnail_cache(job.upkeep, job.cache);
  publish_thumbnail_state(job.out, job.upkeep);
}

void run_timed_sweep(UpkeepJobContext& job) {
  job.sweep_at.reset();
  auto swept = scan::sweep_thumbnails(job.conn, job.cache);
  if (!swept) {
    log_event(LogLevel::Warn, kUpkeepTarget, "sweeping thumbnails failed", {{"error", swept.error().text()}});
    return;
  }
  if (swept->deleted > 0)
    log_event(LogLevel::Info, kUpkeepTarget, "thumbnails left by a folder removal swept",
              {{"thumbnails", std::to_string(swept->deleted)}, {"thumbnail_bytes", std::to_string(swept->bytes)}});
  measure_thumbnail_cache(job.upkeep, job.cache);
}

}  // namespace morvel::agent
