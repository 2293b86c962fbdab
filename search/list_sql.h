// Small pieces the search statements share: binding values in placeholder
// order, counts SQLite takes as signed numbers, and reading a column of ids.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/photo_set.h"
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
  // A set of photos for photo_in(?, id); it must outlive the statement.
  SqlBinder& photos(const db::PhotoSet& set) {
    db::bind_photo_set(stmt_, next_++, set);
    return *this;
  }

 private:
  db::Statement& stmt_;
  int next_ = 1;
};

// Ids as a JSON array (db/photo_set.h), also those of a set.
using db::json_ids;
std::string json_ids(const db::PhotoSet& photos);
// What follows an id to test it against json_ids' array bound at ?.
inline constexpr std::string_view kInJsonIds = " IN (SELECT value FROM json_each(?))";
// The rows of the photos whose ids json_ids' array holds, as p.
inline constexpr std::string_view kKnownPhotos =
    "SELECT p.id FROM photo p WHERE p.id IN (SELECT value FROM json_each(?))";

// The first column of every row, as photo ids.
Result<std::vector<int64_t>> read_ids(db::Statement& stmt);

}  // namespace morvel::search
