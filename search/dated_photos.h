// Photos in date order, newest or oldest first, that pass a list's filter and
// a condition of its own, read one page at a time:
//
//   DatedPhotos q{.among = &candidates, .condition = " AND p.name LIKE ? ESCAPE '\\'", .values = {pattern}};
//   MORVEL_TRY(auto ids, dated_photos(conn, q, filter, 0, wanted));
//
// The order is "coalesce(p.captured_at, p.mtime_ns / 1000000000)" then p.id,
// both descending (or both ascending), which the photo_newest index holds.
// When the photos that can pass are known and few, their rows are read and
// sorted; else the statement walks photo_newest in order, testing each
// entry against the sets in memory before it reads any photo row, and stops
// at the page's end. The answer is the same either way: the statement's
// plain meaning.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/photo_set.h"
#include "db/sqlite.h"
#include "search/list_filter.h"

namespace morvel::search {

enum class DateOrder { Newest, Oldest };

struct DatedPhotos {
  // Every photo the condition passes is among these, when known (the ones
  // a memory holds, the ones a word's index finds).
  const db::PhotoSet* among = nullptr;
  // " AND ..." conditions over the photo table as p, with their values.
  std::string condition;
  std::vector<db::SqlValue> values;
  DateOrder order = DateOrder::Newest;
};

// The ids of the photos from position `offset` of the order, at most `limit`.
Result<std::vector<int64_t>> dated_photos(db::Connection& conn, const DatedPhotos& query, const ListFilter& filter,
                                          uint64_t offset, uint64_t limit);

}  // namespace morvel::search
