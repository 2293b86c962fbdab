/*
 * Reads photo rows from the index and turns a PhotoFilter into SQL conditions that other
 * statements append. filter_clauses yields text starting with " AND " and its values in
 * placeholder order, so a caller binds its own values first and the filter's after; the readers
 * here follow that, prefixing "WHERE 1 = 1" or an id list. Statements over caller-given id lists
 * are split into chunks of kIdsPerStatement placeholders, and the results are put back into the
 * caller's order through a map or set. LikePatterns and next_like_pattern form escaped,
 * lower-cased LIKE patterns one word at a time.
 */
#include "db/photos.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "db/photo_set.h"
#include "db/rows.h"

namespace morvel::db {
namespace {

// One bound list is kept well under SQLite's limit of 32766 variables; longer
// lists are answered in several statements with the same result.
constexpr size_t kIdsPerStatement = 30000;

// n question marks separated by commas, e.g. 3 gives "?,?,?"; each caller uses it only for a
// non-empty list, since 0 would leave an empty "IN ()".
std::string placeholders(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += i ? ",?" : "?";
  return text;
}

// Columns are read by position in kPhotoColumns' order; the first column that fails to read
// returns its error and the row is dropped.
Result<PhotoRow> read_photo_row(const Row& r) {
  PhotoRow row;
  MORVEL_TRY(row.id, r.int64(0));
  MORVEL_TRY(row.path, r.text(1));
  MORVEL_TRY(row.name, r.text(2));
  MORVEL_TRY(row.size_bytes, r.int64(3));
  MORVEL_TRY(row.hash, r.opt_blob(4));
  MORVEL_TRY(row.captured_at, r.opt_int64(5));
  MORVEL_TRY(row.captured_source, r.opt_text(6));
  MORVEL_TRY(row.width, r.opt_int64(7));
  MORVEL_TRY(row.height, r.opt_int64(8));
  MORVEL_TRY(row.orientation, r.opt_int64(9));
  MORVEL_TRY(row.mtime_ns, r.int64(10));
  return row;
}

// The distinct ids among the first column's values.
Result<uint64_t> count_distinct_ids(Statement& stmt) {
  // The builder drops repeats at finish(), so an id on several rows counts once; the first
  // unreadable row fails the count.
  PhotoSet::Builder ids;
  MORVEL_TRY_VOID(for_each_row(stmt, [&](const Row& r) -> Result<void> {
    MORVEL_TRY(int64_t id, r.int64(0));
    ids.add(id);
    return {};
  }));
  return static_cast<uint64_t>(std::move(ids).finish().size());
}

// Division rounds toward zero, so a negative time with a remainder is moved one day down: -1 gives
// day -1 rather than 0, and 86399 gives 0.
int64_t floor_day(int64_t seconds) {
  int64_t day = seconds / 86400;
  if (seconds % 86400 < 0) --day;
  return day;
}

// Trims Unicode white space from both ends, moving by code points so a surrogate pair is never
// split, then lower-cases with the root locale, so no language's special casing applies.
std::string lower_trimmed(std::string_view word) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), word.size()));
  int32_t start = 0, end = text.length();
  while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    int32_t prev = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString trimmed(text, start, end - start);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

}  // namespace

double colour_coverage(const PhotoFilter& f) {
  return f.colour_coverage ? static_cast<double>(*f.colour_coverage) : kDefaultColourCoverage;
}

FilterSql filter_clauses(const PhotoFilter& f, ColourTest colour) {
  std::vector<std::string> conditions;
  FilterSql sql;
  auto& values = sql.values;

  // A photo with no captured_at fails the plain comparison (NULL), so a date range passes only
  // photos with a capture time. Each condition takes its own copy of the bound.
  if (f.captured_from) {
    // The plain comparison decides; the coalesce form repeats photo_newest's
    // expression so the range is read from that index.
    conditions.push_back("p.captured_at >= ?");
    conditions.push_back("coalesce(p.captured_at, p.mtime_ns / 1000000000) >= ?");
    values.emplace_back(*f.captured_from);
    values.emplace_back(*f.captured_from);
  }
  if (f.captured_to) {
    conditions.push_back("p.captured_at <= ?");
    conditions.push_back("coalesce(p.captured_at, p.mtime_ns / 1000000000) <= ?");
    values.emplace_back(*f.captured_to);
    values.emplace_back(*f.captured_to);
  }
  // strftime gives the month as "01" to "12", cast to 1 to 12; a NULL captured_at gives NULL,
  // which no month list passes.
  if (!f.months.empty()) {
    conditions.push_back("CAST(strftime('%m', p.captured_at, 'unixepoch') AS INTEGER) IN (" +
                         placeholders(f.months.size()) + ")");
    for (uint32_t m : f.months) values.emplace_back(static_cast<int64_t>(m));
  }
  if (f.folder) {
    conditions.push_back("p.folder_id = ?");
    values.emplace_back(*f.folder);
  }
  if (!f.excluded_folders.empty()) {
    conditions.push_back("p.folder_id NOT IN (" + placeholders(f.excluded_folders.size()) + ")");
    for (int64_t id : f.excluded_folders) values.emplace_back(id);
  }
  // Both forms bind the bucket and then the coverage, in that order, so the values stay the same
  // whichever text is chosen.
  if (f.colour) {
    conditions.push_back(
        colour == ColourTest::Set
            ? "p.id IN (SELECT c.photo_id FROM photo_colour c WHERE c.bucket = ? AND c.coverage >= ?)"
            : "EXISTS (SELECT 1 FROM photo_colour c WHERE c.photo_id = p.id AND c.bucket = ? AND c.coverage >= ?)");
    values.emplace_back(*f.colour);
    values.emplace_back(colour_coverage(f));
  }
  if (f.has_text) {
    conditions.push_back(*f.has_text ? "EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id)"
                                     : "NOT EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id)");
  }
  // false needs faced_at set: a photo the faces pass has not reached counts as neither with nor
  // without faces. face_count below keeps the same rule, so a count of 0 passes only photos
  // already searched.
  if (f.has_faces) {
    conditions.push_back(
        *f.has_faces ? "EXISTS (SELECT 1 FROM photo_face f WHERE f.photo_id = p.id)"
                     : "p.faced_at IS NOT NULL AND NOT EXISTS (SELECT 1 FROM photo_face f WHERE f.photo_id = p.id)");
  }
  if (f.collection) {
    conditions.push_back(
        "EXISTS (SELECT 1 FROM collection_photo cp WHERE cp.collection_id = ? AND cp.photo_id = p.id)");
    values.emplace_back(*f.collection);
  }
  if (f.face_count) {
    conditions.push_back("p.faced_at IS NOT NULL AND (SELECT count(*) FROM photo_face f WHERE f.photo_id = p.id) = ?");
    values.emplace_back(static_cast<int64_t>(*f.face_count));
  }
  // Unknown format names have no extensions; if every name is unknown, no condition is added and
  // the formats restrict nothing.
  std::vector<std::string_view> extensions;
  for (const std::string& format : f.formats)
    for (std::string_view ext : format_extensions(format)) extensions.push_back(ext);
  if (!extensions.empty()) {
    conditions.push_back("p.ext IN (" + placeholders(extensions.size()) + ")");
    for (std::string_view ext : extensions) values.emplace_back(std::string(ext));
  }

  // Every condition is prefixed with " AND ", including the first, so a filter with no conditions
  // gives empty text.
  for (const std::string& c : conditions) sql.text += " AND " + c;
  return sql;
}

Result<std::optional<PhotoRow>> photo_row(Connection& conn, int64_t id) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT " + std::string(kPhotoColumns) + " FROM photo p WHERE p.id = ?1"));
  stmt.bind(1, id);
  return first_row(stmt, read_photo_row);
}

Result<bool> photo_shown(Connection& conn, int64_t id) {
  MORVEL_TRY(auto found, conn.query_int64("SELECT 1 FROM photo WHERE id = ?1 AND " + std::string(kFolderShown),
                                          std::vector<SqlValue>{id}));
  return found.has_value();
}

Result<std::vector<PhotoRow>> collect_photo_rows(Statement& stmt) { return collect_rows(stmt, read_photo_row); }

// Example: 70000 ids run as three statements of 30000, 30000 and 10000. Rows are copied out of the
// map rather than moved, so an id listed twice gets its row twice; ids with no row are skipped.
Result<std::vector<PhotoRow>> photo_rows(Connection& conn, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<PhotoRow>();
  std::unordered_map<int64_t, PhotoRow> by_id;
  for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    auto chunk = ids.subspan(start, std::min(kIdsPerStatement, ids.size() - start));
    MORVEL_TRY(auto stmt, conn.prepare("SELECT " + std::string(kPhotoColumns) + " FROM photo p WHERE p.id IN (" +
                                       placeholders(chunk.size()) + ")"));
    for (size_t i = 0; i < chunk.size(); ++i) stmt.bind(static_cast<int>(i + 1), chunk[i]);
    MORVEL_TRY(auto rows, collect_photo_rows(stmt));
    for (PhotoRow& r : rows) by_id.insert_or_assign(r.id, std::move(r));
  }
  std::vector<PhotoRow> out;
  out.reserve(ids.size());
  for (int64_t id : ids)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  return out;
}

Result<uint64_t> count_photos(Connection& conn, const PhotoFilter& filter) {
  PhotoFilter rest = filter;
  rest.colour.reset();
  rest.colour_coverage.reset();
  // The shortcut applies only when the colour is the sole condition: the rest of the filter,
  // without colour, gives no SQL.
  if (filter.colour && filter_clauses(rest).text.empty()) {
    // A photo may have two colours in the bucket: each is counted once.
    MORVEL_TRY(auto stmt,
               conn.prepare("SELECT c.photo_id FROM photo_colour c WHERE c.bucket = ?1 AND c.coverage >= ?2"));
    stmt.bind(1, *filter.colour).bind(2, colour_coverage(filter));
    return count_distinct_ids(stmt);
  }
  const FilterSql f = filter_clauses(filter);
  // WHERE 1 = 1 lets the filter text begin with " AND "; a missing result counts as 0, and a
  // negative one is clamped to 0.
  MORVEL_TRY(auto count, conn.query_int64("SELECT count(*) FROM photo p WHERE 1 = 1" + f.text, f.values));
  return static_cast<uint64_t>(std::max<int64_t>(count.value_or(0), 0));
}

Result<std::vector<DayCount>> photo_dates(Connection& conn, const PhotoFilter& filter) {
  FilterSql f = filter_clauses(filter);
  MORVEL_TRY(auto stmt, conn.prepare("SELECT coalesce(p.captured_at, p.mtime_ns / 1000000000) FROM photo p WHERE 1 = 1" +
                                     f.text + " ORDER BY coalesce(p.captured_at, p.mtime_ns / 1000000000) DESC, p.id DESC"));
  stmt.bind_all(f.values);
  std::vector<DayCount> days;
  // Rows come newest first, so photos of one day are adjacent and a day is only ever extended at
  // the back: times 90000, 86401 and 100 give day 1 with count 2, then day 0 with count 1.
  MORVEL_TRY_VOID(for_each_row(stmt, [&](const Row& r) -> Result<void> {
    MORVEL_TRY(int64_t seconds, r.int64(0));
    int64_t day = floor_day(seconds);
    if (!days.empty() && days.back().day == day) ++days.back().count;
    else days.push_back({day, 1});
    return {};
  }));
  return days;
}

Result<std::vector<ColourRow>> photo_colours(Connection& conn, int64_t photo_id) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT rgb, coverage, bucket FROM photo_colour WHERE photo_id = ?1 ORDER BY rank"));
  stmt.bind(1, photo_id);
  // A row whose columns fail to read fails the whole list.
  return collect_rows(stmt, [](const Row& r) -> Result<ColourRow> {
    ColourRow c;
    MORVEL_TRY(c.rgb, r.int64(0));
    MORVEL_TRY(c.coverage, r.real(1));
    MORVEL_TRY(c.bucket, r.int64(2));
    return c;
  });
}

Result<std::vector<int64_t>> filter_photo_ids(Connection& conn, const PhotoFilter& filter,
                                              std::span<const int64_t> ids) {
  // With no conditions, the list comes back as given, without running a statement.
  if (ids.empty()) return std::vector<int64_t>();
  FilterSql f = filter_clauses(filter);
  if (f.text.empty()) return std::vector<int64_t>(ids.begin(), ids.end());
  std::unordered_set<int64_t> passing;
  for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    auto chunk = ids.subspan(start, std::min(kIdsPerStatement, ids.size() - start));
    MORVEL_TRY(auto stmt, conn.prepare("SELECT p.id FROM photo p WHERE p.id IN (" + placeholders(chunk.size()) + ")" +
                                       f.text));
    // The id list's placeholders come first in the text, so the chunk binds at 1 to k and the
    // filter's values follow from k + 1.
    int pos = 1;
    for (int64_t id : chunk) stmt.bind(pos++, id);
    for (const SqlValue& v : f.values) stmt.bind(pos++, v);
    MORVEL_TRY_VOID(for_each_row(stmt, [&](const Row& r) -> Result<void> {
      MORVEL_TRY(int64_t id, r.int64(0));
      passing.insert(id);
      return {};
    }));
  }
  std::vector<int64_t> out;
  if (passing.empty()) return out;
  // The passing ids are emitted in the caller's order, so an id listed twice comes twice.
  for (int64_t id : ids)
    if (passing.contains(id)) out.push_back(id);
  return out;
}

// The arrays are static, so the returned span stays valid after the call. The match is exact:
// "JPEG" or "jpg" is unknown and yields an empty span.
std::span<const std::string_view> format_extensions(std::string_view format) {
  static constexpr std::array<std::string_view, 2> kJpeg = {"jpg", "jpeg"};
  static constexpr std::array<std::string_view, 1> kPng = {"png"};
  static constexpr std::array<std::string_view, 2> kHeic = {"heic", "heif"};
  static constexpr std::array<std::string_view, 1> kWebp = {"webp"};
  static constexpr std::array<std::string_view, 1> kGif = {"gif"};
  if (format == "jpeg") return kJpeg;
  if (format == "png") return kPng;
  if (format == "heic") return kHeic;
  if (format == "webp") return kWebp;
  if (format == "gif") return kGif;
  return {};
}

// Puts a backslash before each backslash, % and _, so "50%_off" becomes "50\%\_off" and matches
// those characters literally under ESCAPE '\'.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// p.list and p.word are the cursor: each call yields one word and advances, empty lists are passed
// over, and once every list is done each call returns nullopt.
std::optional<SqlValue> next_like_pattern(LikePatterns& p) {
  while (p.list < p.lists.size()) {
    auto words = p.lists[p.list];
    if (p.word < words.size()) {
      const std::string& word = words[p.word++];
      return SqlValue("%" + escape_like(lower_trimmed(word)) + "%");
    }
    ++p.list;
    p.word = 0;
  }
  return std::nullopt;
}

}  // namespace morvel::db
