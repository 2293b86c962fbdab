#include "search/dated_photos.h"

#include <optional>

#include "search/list_sql.h"

namespace morvel::search {
namespace {

constexpr std::string_view kNewestFirst =
    " ORDER BY coalesce(p.captured_at, p.mtime_ns / 1000000000) DESC, p.id DESC";
constexpr std::string_view kOldestFirst = " ORDER BY coalesce(p.captured_at, p.mtime_ns / 1000000000) ASC, p.id ASC";

}  // namespace

Result<std::vector<int64_t>> dated_photos(db::Connection& conn, const DatedPhotos& query, const ListFilter& filter,
                                          uint64_t offset, uint64_t limit) {
  if (filter.passes_nothing() || limit == 0) return std::vector<int64_t>();
  // The photos that can pass, as one set when the query and the filter
  // both know theirs.
  std::optional<db::PhotoSet> both;
  const db::PhotoSet* among = query.among;
  if (const db::PhotoSet* only = filter.only()) {
    if (among) among = &both.emplace(db::PhotoSet::intersection(*among, *only));
    else among = only;
  }
  if (among && among->empty()) return std::vector<int64_t>();
  const std::string_view order = query.order == DateOrder::Newest ? kNewestFirst : kOldestFirst;
  const std::string tests = query.condition + filter.test_photo(ListFilter::Only::Leave);

  // A walk of photo_newest could pass most of the library's entries before
  // meeting the page's last photo; a few known photos are read and sorted.
  if (among && among->size() <= kReadFew) {
    MORVEL_TRY(auto stmt, conn.prepare(std::string(kKnownPhotos) +
                                       tests + std::string(order) + " LIMIT ? OFFSET ?"));
    SqlBinder b(stmt);
    b.value(json_ids(*among)).values(query.values);
    filter.bind(b, ListFilter::Only::Leave);
    b.count(limit).count(offset);
    return read_ids(stmt);
  }
  MORVEL_TRY(auto stmt, conn.prepare("SELECT p.id FROM photo p INDEXED BY photo_newest WHERE 1 = 1" +
                                     filter.date_range() + (among ? " AND photo_in(?, p.id)" : "") + tests +
                                     std::string(order) + " LIMIT ? OFFSET ?"));
  SqlBinder b(stmt);
  filter.bind_date_range(b);
  if (among) b.photos(*among);
  b.values(query.values);
  filter.bind(b, ListFilter::Only::Leave);
  b.count(limit).count(offset);
  return read_ids(stmt);
}

}  // namespace morvel::search
