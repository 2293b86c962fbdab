/*
 * Helpers the search statements share: placeholder lists, counts clamped to SQLite's signed range,
 * the per-candidate filter form, and ids read from a column.
 */
#include "search/list_sql.h"

#include <algorithm>
#include <limits>

#include "db/rows.h"

namespace morvel::search {

std::string sql_placeholders(size_t n) {
  std::string text;
  // Each placeholder takes at most two characters.
  text.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) text += i ? ",?" : "?";
  return text;
}

int64_t sql_count(uint64_t n) {
  // For example, UINT64_MAX clamps to INT64_MAX instead of casting to -1.
  return static_cast<int64_t>(std::min<uint64_t>(n, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

db::FilterSql candidate_filter(const db::PhotoFilter& filter) {
  return db::filter_clauses(filter, db::ColourTest::EachPhoto);
}

std::string json_ids(const db::PhotoSet& photos) { return json_ids(photos.ids()); }

Result<std::vector<int64_t>> read_ids(db::Statement& stmt) {
  return db::collect_rows(stmt, [](const db::Row& r) { return r.int64(0); });
}

}  // namespace morvel::search
