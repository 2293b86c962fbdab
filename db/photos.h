// Reading photos out of the index, and restricting any photo query by the
// person's filter.
//
//   FilterSql f = filter_clauses(filter);
//   "SELECT p.id FROM photo p WHERE <own condition>" + f.text, own values then f.values
//
// `PhotoRow` is the one shape in which a photo leaves the index. All functions
// take an open index connection and return SQLite's error on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

struct PhotoRow {
  int64_t id = 0;
  std::string path;  // absolute
  std::string name;  // file name
  int64_t size_bytes = 0;
  std::optional<std::vector<uint8_t>> hash;  // content hash as stored (32 bytes)
  std::optional<int64_t> captured_at;        // naked local unix seconds
  std::optional<std::string> captured_source;  // "exif" or "mtime"
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> orientation;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970

  bool operator==(const PhotoRow&) const = default;
};

// The column list every photo query reads, in PhotoRow's order, over alias p.
inline constexpr std::string_view kPhotoColumns =
    "p.id, p.path, p.name, p.size_bytes, p.hash, p.captured_at, p.captured_source, "
    "p.width, p.height, p.orientation, p.mtime_ns";

// The index store's filter; every field absent or empty restricts nothing.
struct PhotoFilter {
  std::optional<int64_t> captured_from;  // inclusive, unix seconds
  std::optional<int64_t> captured_to;    // inclusive
  std::vector<uint32_t> months;          // 1 to 12, any of them
  std::optional<int64_t> folder;
  std::vector<int64_t> excluded_folders;  // folders being removed
  std::optional<int64_t> colour;          // colour bucket 0 to 11
  std::optional<float> colour_coverage;   // minimum share; 0.15 when absent
  std::optional<bool> has_text;
  std::optional<bool> has_faces;  // false: searched for faces and none found
  std::optional<int64_t> collection;
  std::optional<uint32_t> face_count;  // exactly, on photos the faces pass has seen
  std::vector<std::string> formats;    // "jpeg", "png", "heic", "webp", "gif"
};

// SQL conditions over the photo table (alias p): empty, or " AND " followed
// by the conditions, ready to follow an existing WHERE condition. Values are
// positional and in placeholder order.
struct FilterSql {
  std::string text;
  std::vector<SqlValue> values;
};

inline constexpr double kDefaultColourCoverage = 0.15;
// The least share of a photo the filter's colour must cover.
double colour_coverage(const PhotoFilter& filter);

// How the colour condition finds its photos; both pass the same photos.
// Set gathers the colour's photos once through the photo_colour_bucket index
// and looks every photo up among them: for reads over much of the library
// (counts, the timeline, long id lists). EachPhoto looks up each tested
// photo's own colours: for statements that test few photos, such as a page
// read in order or a search list's candidates, where gathering the set would
// cost more than the whole statement.
enum class ColourTest { Set, EachPhoto };

FilterSql filter_clauses(const PhotoFilter& filter, ColourTest colour = ColourTest::Set);

// The row of that id, or nothing.
Result<std::optional<PhotoRow>> photo_row(Connection& conn, int64_t id);
// Whether the photo is there for clients: its row is, and its folder is not
// being removed. From the moment a removal is asked for, its photos are gone
// to every read and write of a client, though housekeeping deletes their
// rows only later.
Result<bool> photo_shown(Connection& conn, int64_t id);
// The condition on `folder_id` that photo_shown and the memories use.
inline constexpr std::string_view kFolderShown = "folder_id IN (SELECT id FROM folder WHERE removed_at IS NULL)";
// The rows of the listed ids in the list's order; missing ids are skipped,
// an id listed twice comes twice.
Result<std::vector<PhotoRow>> photo_rows(Connection& conn, std::span<const int64_t> ids);
// Every row of a prepared query over kPhotoColumns; the first row that cannot
// be read fails the whole collection.
Result<std::vector<PhotoRow>> collect_photo_rows(Statement& stmt);

// How many photos pass the filter: "SELECT count(*) FROM photo p WHERE 1 = 1"
// with the filter's conditions. A filter of a colour alone is counted from
// the photo_colour_bucket index without reading the photo table (every
// colour row goes with its photo, by cascade); a common colour covers a good
// share of the library, and looking each of its photos up in the photo table
// reads most of that table's pages.
Result<uint64_t> count_photos(Connection& conn, const PhotoFilter& filter);

// Photos per day (unix seconds / 86400, rounded down), newest day first.
struct DayCount {
  int64_t day = 0;
  int64_t count = 0;
  bool operator==(const DayCount&) const = default;
};
Result<std::vector<DayCount>> photo_dates(Connection& conn, const PhotoFilter& filter);

// A photo's dominant colours, the one covering most first.
struct ColourRow {
  int64_t rgb = 0;  // 0xRRGGBB
  double coverage = 0;
  int64_t bucket = 0;
  bool operator==(const ColourRow&) const = default;
};
Result<std::vector<ColourRow>> photo_colours(Connection& conn, int64_t photo_id);

// The listed ids that pass the filter, in the list's order (duplicates kept).
Result<std::vector<int64_t>> filter_photo_ids(Connection& conn, const PhotoFilter& filter,
                                              std::span<const int64_t> ids);

// The file extensions of a format name (exact match); none for an unknown name.
std::span<const std::string_view> format_extensions(std::string_view format);

// The text made safe inside a LIKE pattern that says ESCAPE '\'.
std::string escape_like(std::string_view text);

// Walks the words of several lists, one list after another, yielding for each
// word the LIKE pattern "%" + escaped, trimmed, lower-cased word + "%".
struct LikePatterns {
  std::vector<std::span<const std::string>> lists;
  size_t list = 0;
  size_t word = 0;
};
std::optional<SqlValue> next_like_pattern(LikePatterns& patterns);

}  // namespace morvel::db
