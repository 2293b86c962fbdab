// The colour list: photos whose dominant colours lie in the query colour's
// bucket or its neighbours, ranked by how much of the photo the colour covers
// and how close it comes.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "db/rows.h"
#include "search/list_sql.h"
#include "search/lists.h"

namespace morvel::search {
namespace {

// Colours covering less of a photo than this are not read at all.
constexpr float kMinCoverage = 0.05f;
// Rows read per bucket, and rows scored in all.
constexpr int64_t kBucketRows = 4000;
// Exact colours further apart than this in OKLab are not close at all.
constexpr float kExactReach = 0.12f;
// Below this chroma a colour has no hue worth comparing.
constexpr float kGreyChroma = 0.035f;

struct ColourRow {
  int64_t photo_id = 0;
  scan::PackedRgb rgb = 0;
  double coverage = 0;
  bool own = false;  // in the query colour's own bucket
};

struct Entry {
  int64_t photo_id = 0;
  bool own = false;
  float score = 0;
};

float hue_degrees(float a, float b) {
  float h = std::atan2(b, a) * 57.29578f;
  return h < 0 ? h + 360.0f : h;
}

// 0 to 1: OKLab distance for a hex code; hue alone, between 0.75 and 1, for a
// colour word, every grey counting as close.
float closeness(const scan::Oklab& q, float q_chroma, const scan::Oklab& c, bool exact) {
  if (exact) {
    const float d = std::sqrt((q.l - c.l) * (q.l - c.l) + (q.a - c.a) * (q.a - c.a) + (q.b - c.b) * (q.b - c.b));
    return std::clamp(1.0f - d / kExactReach, 0.0f, 1.0f);
  }
  const float c_chroma = std::sqrt(c.a * c.a + c.b * c.b);
  if (q_chroma < kGreyChroma || c_chroma < kGreyChroma) return 1.0f;
  const float diff = std::fabs(hue_degrees(q.a, q.b) - hue_degrees(c.a, c.b));
  const float e = std::min(diff, 360.0f - diff);
  return std::clamp(1.0f - e / 60.0f, 0.0f, 1.0f) * 0.25f + 0.75f;
}

// The stored 0xRRGGBB as the packed form, red in the low byte.
scan::PackedRgb packed_from_stored(int64_t rgb) {
  return scan::pack_rgb(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb));
}

// A bucket's rows by coverage, largest first, equal coverages in the order
// the bucket index holds them.
constexpr std::string_view kByCoverage = " ORDER BY pc.coverage DESC, pc.rgb, pc.photo_id, pc.rank LIMIT ?";

// The filter applies inside each bucket's read, so a bucket's 4000 rows are
// 4000 rows of photos that pass it. The bucket index holds the photo id, so
// the filter's gathered conditions are tested without reading the row; when
// the filter passes only a few photos, their own colours are read instead
// of walking buckets that hold hardly any of them.
Result<std::vector<ColourRow>> read_buckets(db::Connection& conn, uint8_t own, const ListFilter& filter) {
  const db::PhotoSet* few = filter.only() && filter.only()->size() <= kReadFew ? filter.only() : nullptr;
  MORVEL_TRY(auto stmt, conn.prepare(few ? "SELECT pc.photo_id, pc.rgb, pc.coverage FROM photo_colour pc"
                                           " WHERE pc.photo_id IN (SELECT value FROM json_each(?))"
                                           " AND +pc.bucket = ? AND pc.coverage >= ?" +
                                               filter.test_id("pc.photo_id", ListFilter::Only::Leave) +
                                               std::string(kByCoverage)
                                         : "SELECT pc.photo_id, pc.rgb, pc.coverage FROM photo_colour pc"
                                           " WHERE pc.bucket = ? AND pc.coverage >= ?" +
                                               filter.test_id("pc.photo_id") + std::string(kByCoverage)));
  const std::string few_ids = few ? json_ids(*few) : std::string();
  std::vector<uint8_t> buckets{own};
  for (uint8_t b : colour_neighbours(own)) buckets.push_back(b);
  std::vector<ColourRow> rows;
  for (uint8_t bucket : buckets) {
    MORVEL_TRY_VOID(stmt.reset());
    SqlBinder b(stmt);
    if (few) b.value(few_ids);
    b.value(db::SqlValue(int64_t{bucket})).value(db::SqlValue(static_cast<double>(kMinCoverage)));
    filter.bind(b, few ? ListFilter::Only::Leave : ListFilter::Only::Test);
    b.value(db::SqlValue(kBucketRows));
    MORVEL_TRY_VOID(db::for_each_row(stmt, [&](const db::Row& r) -> Result<void> {
      ColourRow row;
      MORVEL_TRY(row.photo_id, r.int64(0));
      MORVEL_TRY(int64_t rgb, r.int64(1));
      MORVEL_TRY(row.coverage, r.real(2));
      row.rgb = packed_from_stored(rgb);
      row.own = bucket == own;
      rows.push_back(row);
      return {};
    }));
  }
  return rows;
}

}  // namespace

std::span<const uint8_t> colour_neighbours(uint8_t bucket) {
  static constexpr std::array<std::array<uint8_t, 3>, 12> kNeighbours = {{
      {1},
      {0, 2},
      {1},
      {11, 4, 5},
      {3, 6, 5},
      {4, 3},
      {4, 7},
      {6, 8},
      {7, 9},
      {8, 10},
      {9, 11},
      {10, 3},
  }};
  static constexpr std::array<uint8_t, 12> kCounts = {1, 2, 1, 3, 3, 2, 2, 2, 2, 2, 2, 2};
  if (bucket >= kNeighbours.size()) return {};
  return std::span<const uint8_t>(kNeighbours[bucket].data(), kCounts[bucket]);
}

Result<std::vector<int64_t>> colour_candidates(db::Connection& conn, scan::PackedRgb colour, bool exact,
                                               const db::PhotoFilter& filter, uint64_t wanted) {
  MORVEL_TRY(ListFilter gathered, ListFilter::gather(conn, filter, kGatherMany));
  return colour_candidates(conn, colour, exact, gathered, wanted);
}

Result<std::vector<int64_t>> colour_candidates(db::Connection& conn, scan::PackedRgb colour, bool exact,
                                               ListFilter& filter, uint64_t wanted) {
  MORVEL_TRY_VOID(filter.widen(conn, kGatherMany));
  if (filter.passes_nothing()) return std::vector<int64_t>();
  const scan::Oklab q = scan::srgb_to_oklab(colour);
  const float q_chroma = std::sqrt(q.a * q.a + q.b * q.b);
  MORVEL_TRY(auto rows, read_buckets(conn, scan::colour_bucket(q), filter));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ColourRow& x, const ColourRow& y) { return x.coverage > y.coverage; });
  if (rows.size() > static_cast<size_t>(kBucketRows)) rows.resize(static_cast<size_t>(kBucketRows));

  // One entry per photo: a row of the own bucket wins over any other, and
  // among rows alike the higher score.
  std::vector<Entry> entries;
  std::unordered_map<int64_t, size_t> at;
  for (const ColourRow& row : rows) {
    const float score = static_cast<float>(row.coverage) * closeness(q, q_chroma, scan::srgb_to_oklab(row.rgb), exact);
    auto [it, fresh] = at.try_emplace(row.photo_id, entries.size());
    if (fresh) {
      entries.push_back({row.photo_id, row.own, score});
      continue;
    }
    Entry& e = entries[it->second];
    if ((row.own && !e.own) || (row.own == e.own && score > e.score)) e = {row.photo_id, row.own, score};
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (x.own != y.own) return x.own;
    if (x.score != y.score) return x.score > y.score;
    return x.photo_id < y.photo_id;
  });
  std::vector<int64_t> ids;
  const size_t n = std::min<uint64_t>(wanted, entries.size());
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) ids.push_back(entries[i].photo_id);
  return ids;
}

}  // namespace morvel::search
