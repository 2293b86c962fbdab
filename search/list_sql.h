// Small pieces the search statements share: binding values in placeholder
// order, counts SQLite takes as signed numbers, and reading a column of ids.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/photos.h"
#include "db/sqlite.h"

namespace morvel::search {

// n placeholders joined by ",": "?,?,?".
std::string sql_placeholders(size_t n);

// A count for LIMIT or OFFSET: SQLite reads them as signed 64-bit numbers, so
// a larger count saturates rather than wrapping to a negative one.
int64_t sql_count(uint64_t n);

// The filter's conditions as a list tests them on each of its candidates.
db::FilterSql candidate_filter(const db::PhotoFilter& filter);

// The photo table as p, for the filter's conditions, looked up from each of
// the list's own rows: " CROSS JOIN photo p ON p.id = <photo_id>", which
// keeps the list's table as the outer loop. A list usually matches few
// photos or none (most words name no person or place), while a filter can
// pass most of the library, so the list drives. Without any condition the
// join is left out: every list's rows go with their photo (by cascade), so
// it would only cost a read of each photo's row.
std::string photo_join(const db::FilterSql& f, std::string_view photo_id);

// The filter's conditions as one test of the photo that <photo_id> names:
// " AND EXISTS (SELECT 1 FROM photo p WHERE p.id = <photo_id> ... LIMIT 1)",
// or nothing without any condition. For a list read from an index in its own
// order whose LIMIT is met through a sort (an IN over several keys): SQLite
// stops reading each key once the sort holds enough rows that come before its
// next one, but only while the list's table is the innermost loop. A join to
// the photo table, or an EXISTS without LIMIT (which SQLite turns into such a
// join), would make it read every row of every key.
std::string photo_test(const db::FilterSql& f, std::string_view photo_id);

// Binds values at positions 1, 2, ... in the order they are given.
class SqlBinder {
 public:
  explicit SqlBinder(db::Statement& stmt) : stmt_(stmt) {}
  SqlBinder& value(const db::SqlValue& v) {
    stmt_.bind(next_++, v);
    return *this;
  }
  SqlBinder& values(std::span<const db::SqlValue> vs) {
    for (const db::SqlValue& v : vs) value(v);
    return *this;
  }
  SqlBinder& count(uint64_t n) { return value(db::SqlValue(sql_count(n))); }

 private:
  db::Statement& stmt_;
  int next_ = 1;
};

// The first column of every row, as photo ids.
Result<std::vector<int64_t>> read_ids(db::Statement& stmt);

}  // namespace morvel::search
