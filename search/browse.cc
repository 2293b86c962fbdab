#include "search/browse.h"

#include <limits>

#include "db/collections.h"
#include "search/dated_photos.h"
#include "search/list_filter.h"
#include "search/list_sql.h"

namespace morvel::search {
namespace {

// A browse gathers every condition of its filter whatever its size: its
// count must pass judgement on every photo, and a condition's index read
// alone is the cheapest way to do that.
constexpr size_t kGatherAll = std::numeric_limits<size_t>::max() - 1;

// A memory kept in its own order: its photos by their place in it; equal
// places (photos placed apart on two computers) by content, the same on
// every computer, then by the local id. The filter holds the memory, so its
// photos are gathered.
Result<std::vector<int64_t>> own_order(db::Connection& conn, int64_t memory, const ListFilter& filter,
                                       uint64_t offset, uint64_t limit) {
  if (filter.passes_nothing() || !filter.only()) return std::vector<int64_t>();
  MORVEL_TRY(auto stmt, conn.prepare(std::string(kKnownPhotos) +
                                     filter.test_photo(ListFilter::Only::Leave) +
                                     " ORDER BY (SELECT cp.position FROM collection_photo cp"
                                     " WHERE cp.collection_id = ? AND cp.photo_id = p.id), p.hash, p.id"
                                     " LIMIT ? OFFSET ?"));
  SqlBinder b(stmt);
  b.value(json_ids(*filter.only()));
  filter.bind(b, ListFilter::Only::Leave);
  b.value(db::SqlValue(memory)).count(limit).count(offset);
  return read_ids(stmt);
}

// The number of photos passing: from the gathered sets alone when every
// condition was gathered (the sets hold photos of the index only).
Result<uint64_t> count_passing(db::Connection& conn, const db::PhotoFilter& given, const ListFilter& filter) {
  if (filter.passes_nothing()) return uint64_t{0};
  if (!filter.all_gathered()) return db::count_photos(conn, given);
  if (const db::PhotoSet* only = filter.only()) return static_cast<uint64_t>(only->size());
  MORVEL_TRY(auto all, conn.query_int64("SELECT count(*) FROM photo"));
  const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(all.value_or(0), 0));
  const uint64_t turned_away = filter.without() ? filter.without()->size() : 0;
  return total - std::min(total, turned_away);
}

}  // namespace

Result<SearchOutcome> browse(db::Connection& conn, const db::PhotoFilter& filter, const SearchRequest& request,
                             SearchOutcome out) {
  MORVEL_TRY(ListFilter gathered, ListFilter::gather(conn, filter, kGatherAll));
  db::CollectionSort sort = db::CollectionSort::Newest;
  // An unknown memory keeps the newest-first order; its condition then passes no photo.
  if (filter.collection) {
    MORVEL_TRY(auto stored, db::collection_sort(conn, *filter.collection));
    sort = stored.value_or(db::CollectionSort::Newest);
  }
  std::vector<int64_t> ids;
  if (sort == db::CollectionSort::Own) {
    MORVEL_TRY(ids, own_order(conn, *filter.collection, gathered, request.offset, request.limit));
  } else {
    DatedPhotos query;
    query.order = sort == db::CollectionSort::Oldest ? DateOrder::Oldest : DateOrder::Newest;
    MORVEL_TRY(ids, dated_photos(conn, query, gathered, request.offset, request.limit));
  }
  MORVEL_TRY(auto rows, db::photo_rows(conn, ids));
  out.photos.reserve(rows.size());
  for (db::PhotoRow& row : rows) out.photos.push_back(FoundPhoto{std::move(row), {}, 0.0f});
  MORVEL_TRY(out.matched, count_passing(conn, filter, gathered));
  out.capped = false;
  return out;
}

}  // namespace morvel::search
