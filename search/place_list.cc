// The place list: photos whose place names one of the query's phrases, the
// narrowest place level first (district, town, city, region, country), then
// by photo id.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/utf8.h"
#include "search/list_sql.h"
#include "search/lists.h"

namespace morvel::search {
namespace {

// The columns that name a place at each level, narrowest first (an empty
// name ends a level's list); a photo sits at the narrowest level of which
// some column holds a phrase, and a level is its place here.
using PlaceLevel = std::array<std::string_view, 2>;
constexpr std::array<PlaceLevel, 5> kLevels = {{
    {"district", ""},
    {"town", "town_ascii"},
    {"city", "city_ascii"},
    {"region", ""},
    {"country", ""},
}};

// The level of a photo_place row pl, the phrases being the table `names`.
const std::string& narrowest_level() {
  static const std::string sql = [] {
    std::string s = "CASE";
    for (size_t level = 0; level + 1 < kLevels.size(); ++level) {
      s += " WHEN ";
      for (std::string_view column : kLevels[level]) {
        if (column.empty()) continue;
        if (s.back() != ' ') s += " OR ";
        s += "pl." + std::string(column) + " IN names";
      }
      s += " THEN " + std::to_string(level);
    }
    return s + " ELSE " + std::to_string(kLevels.size() - 1) + " END";
  }();
  return sql;
}

// The photos at `level` found through one of its columns, lowest id first,
// at most `wanted`. The column's index yields each phrase's photos by id, so
// the statement reads only the first `wanted` of each.
Result<std::vector<int64_t>> column_photos(db::Connection& conn, std::string_view column, size_t level,
                                           std::span<const db::SqlValue> names, const ListFilter& filter,
                                           uint64_t wanted) {
  std::string values;
  for (size_t i = 0; i < names.size(); ++i) values += i ? ",(?)" : "(?)";
  MORVEL_TRY(auto stmt, conn.prepare("WITH names(v) AS (VALUES " + values + ") SELECT pl.photo_id FROM photo_place pl"
                                     " WHERE pl." + std::string(column) + " IN names AND " + narrowest_level() +
                                     " = " + std::to_string(level) + filter.test_id("pl.photo_id") +
                                     " ORDER BY pl.photo_id LIMIT ?"));
  SqlBinder b(stmt);
  b.values(names);
  filter.bind(b);
  b.count(wanted);
  return read_ids(stmt);
}

}  // namespace

Result<std::vector<int64_t>> place_candidates(db::Connection& conn, std::span<const std::string> phrases,
                                              const db::PhotoFilter& filter, uint64_t wanted) {
  MORVEL_TRY(ListFilter gathered, ListFilter::gather(conn, filter, kGatherFew));
  return place_candidates(conn, phrases, gathered, wanted);
}

Result<std::vector<int64_t>> place_candidates(db::Connection& conn, std::span<const std::string> phrases,
                                              const ListFilter& filter, uint64_t wanted) {
  std::vector<db::SqlValue> names;
  std::unordered_set<std::string> seen;
  for (const std::string& phrase : phrases) {
    // The place columns compare without ASCII case; so does this.
    if (seen.insert(ascii_lower(phrase)).second) names.emplace_back(phrase);
  }
  std::vector<int64_t> ids;
  if (names.empty() || filter.passes_nothing()) return ids;
  // Level by level, so a level is read only while the narrower ones leave
  // room; the columns of one level are merged by id.
  for (size_t level = 0; level < kLevels.size(); ++level) {
    if (ids.size() >= wanted) break;
    const uint64_t room = wanted - ids.size();
    std::vector<int64_t> found;
    for (std::string_view column : kLevels[level]) {
      if (column.empty()) continue;
      MORVEL_TRY(auto more, column_photos(conn, column, level, names, filter, room));
      found.insert(found.end(), more.begin(), more.end());
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.size() > room) found.resize(room);
    ids.insert(ids.end(), found.begin(), found.end());
  }
  return ids;
}

}  // namespace morvel::search
