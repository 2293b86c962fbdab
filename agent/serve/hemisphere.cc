/*
 * Picks the library's hemisphere from the median latitude of the photos that have a position. It
 * runs a count query and then one ordered query that skips half of those rows. It falls back to
 * North when there are no such rows or when either query fails, and it logs the outcome either
 * way.
 */
#include "agent/serve/hemisphere.h"

#include "core/log.h"
#include "db/rows.h"

namespace morvel::agent {

namespace {
Result<Hemisphere> median_hemisphere(db::Connection& conn) {
  MORVEL_TRY(auto counted, conn.query_int64("SELECT count(*) FROM photo WHERE gps_lat IS NOT NULL"));
  // A count that comes back without a value is treated as zero, which sends the result straight to
  // North.
  const int64_t n = counted.value_or(0);
  if (n == 0) return Hemisphere::North;
  // For an even count this is the upper of the two middle values.
  MORVEL_TRY(auto median, conn.prepare(
                              "SELECT gps_lat FROM photo WHERE gps_lat IS NOT NULL\n"
                              "ORDER BY gps_lat LIMIT 1 OFFSET ?"));
  // With n = 4 this is OFFSET 2, the third smallest latitude. With n = 5 it is also OFFSET 2, the
  // exact middle value.
  median.bind(1, n / 2);
  MORVEL_TRY(auto latitude, db::first_row(median, [](const db::Row& r) { return r.real(0); }));
  if (!latitude) return Hemisphere::North;
  // A median of exactly 0.0 counts as North.
  return *latitude < 0.0 ? Hemisphere::South : Hemisphere::North;
}
}  // namespace

Hemisphere resolve_hemisphere(db::Connection& read_only) {
  Hemisphere h = Hemisphere::North;
  // An error from either query lands in the else branch and becomes North with a warning.
  if (auto found = median_hemisphere(read_only)) {
    h = *found;
  } else {
    log_event(LogLevel::Warn, "morvel_agent", "no position data, assuming northern seasons",
              {{"error", found.error().text()}});
  }
  log_event(LogLevel::Info, "morvel_agent", "seasons resolved for this library",
            {{"hemisphere", std::string(search::hemisphere_name(h))}});
  return h;
}

}  // namespace morvel::agent
