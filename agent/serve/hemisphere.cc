#include "agent/serve/hemisphere.h"

#include "core/log.h"

namespace morvel::agent {

namespace {
Result<Hemisphere> median_hemisphere(db::Connection& conn) {
  MORVEL_TRY(auto count, conn.prepare("SELECT count(*) FROM photo WHERE gps_lat IS NOT NULL"));
  MORVEL_TRY_VOID(count.step());
  int64_t n = count.column_int64(0);
  if (n == 0) return Hemisphere::North;
  // For an even count this is the upper of the two middle values.
  MORVEL_TRY(auto median, conn.prepare(
                              "SELECT gps_lat FROM photo WHERE gps_lat IS NOT NULL\n"
                              "ORDER BY gps_lat LIMIT 1 OFFSET ?"));
  median.bind(1, n / 2);
  MORVEL_TRY(bool row, median.step());
  if (!row) return Hemisphere::North;
  return median.column_double(0) < 0.0 ? Hemisphere::South : Hemisphere::North;
}
}  // namespace

std::string_view hemisphere_name(Hemisphere h) { return h == Hemisphere::South ? "South" : "North"; }

Hemisphere resolve_hemisphere(db::Connection& read_only) {
  Hemisphere h = Hemisphere::North;
  if (auto found = median_hemisphere(read_only)) {
    h = *found;
  } else {
    log_event(LogLevel::Warn, "morvel_agent", "no position data, assuming northern seasons",
              {{"error", found.error().text()}});
  }
  log_event(LogLevel::Info, "morvel_agent", "seasons resolved for this library",
            {{"hemisphere", std::string(hemisphere_name(h))}});
  return h;
}

}  // namespace morvel::agent
