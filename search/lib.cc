#include "search/lib.h"

#include <algorithm>
#include <limits>

namespace morvel::search {
namespace {

constexpr uint64_t kSqlMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// SQLite takes LIMIT and OFFSET as signed 64-bit numbers.
int64_t sql_count(uint64_t n) { return static_cast<int64_t>(std::min(n, kSqlMax)); }

constexpr std::string_view kNewestFirst =
    " ORDER BY coalesce(p.captured_at, p.mtime_ns / 1000000000) DESC, p.id DESC";

}  // namespace

uint64_t candidate_cap(uint64_t offset, uint64_t limit) {
  uint64_t end = offset > std::numeric_limits<uint64_t>::max() - limit ? std::numeric_limits<uint64_t>::max()
                                                                        : offset + limit;
  return std::max(end, kMinCandidates);
}

Result<SearchOutcome> run_search(db::Connection& conn, const TextTower*, std::string_view,
                                 const SearchRequest& request) {
  const uint64_t cap = candidate_cap(request.offset, request.limit);
  db::FilterSql filter = db::filter_clauses(request.filter);

  // Count the candidates without holding them: the count stops at the cap.
  std::vector<db::SqlValue> values = filter.values;
  values.emplace_back(sql_count(cap));
  MORVEL_TRY(auto counted, conn.query_int64("SELECT count(*) FROM (SELECT 1 FROM photo p WHERE 1 = 1" + filter.text +
                                                " LIMIT ?)",
                                            values));
  SearchOutcome out;
  out.matched = static_cast<uint64_t>(std::max<int64_t>(counted.value_or(0), 0));
  out.capped = out.matched >= cap;

  // Only the page itself is read into memory.
  if (request.offset >= out.matched || request.limit == 0) return out;
  uint64_t page = std::min(request.limit, out.matched - request.offset);
  MORVEL_TRY(auto stmt, conn.prepare("SELECT " + std::string(db::kPhotoColumns) + " FROM photo p WHERE 1 = 1" +
                                     filter.text + std::string(kNewestFirst) + " LIMIT ? OFFSET ?"));
  stmt.bind_all(filter.values);
  const int next = static_cast<int>(filter.values.size()) + 1;
  stmt.bind(next, sql_count(page));
  stmt.bind(next + 1, sql_count(request.offset));
  MORVEL_TRY(auto rows, db::collect_photo_rows(stmt));
  out.hits.reserve(rows.size());
  for (db::PhotoRow& row : rows) out.hits.push_back(SearchHit{std::move(row), {}, 0.0f});
  return out;
}

}  // namespace morvel::search
