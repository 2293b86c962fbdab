// The thumbnail cache on disk: one file per photo content and width, named
// "xx/<64 hex digits of the content hash>-<width>.jpg" (xx the hash's first
// byte), sealed with the thumbnail key once one is set. Files of an older
// layout ("<64 hex>.jpg" at the top) and the temporary ".part" files of the
// cache's writers belong to it too, when they are this account's files.
// Nothing else in the folder is the cache's: measuring and trimming leave
// every other file alone, so a mistaken cache folder loses nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "scan/heic.h"

namespace morvel::scan {

// Whether a path below the cache folder (relative to it) names one of the
// cache's own files: a thumbnail, an old-layout thumbnail, or the temporary
// file of either.
bool is_cache_file(const std::filesystem::path& relative);
bool is_cache_temporary(const std::filesystem::path& relative);

// A temporary file is left alone by trimming until it is this old, so a
// writer of this process never loses it (and its thumbnail) under its feet.
inline constexpr std::chrono::minutes kTemporaryGrace{10};

// The cache's own thumbnail files (old layout included, temporary files
// not), regular files only (links not followed, unreadable entries skipped).
std::vector<std::filesystem::path> cache_thumbnails(const std::filesystem::path& cache);

// The temporary files no live writer can own: those another process left
// (the process id in the name is not this one's), and this process's once
// older than the grace period. Regular files of the cache's own temporary
// names only.
std::vector<std::filesystem::path> stale_cache_temporaries(const std::filesystem::path& cache);

// The total size of the cache's own regular files (links not followed,
// unreadable entries skipped).
uint64_t thumbnail_cache_bytes(const std::filesystem::path& cache);

// Deletes the cache's own files, least recently accessed first (last
// modified where the access time is unknown), while their total is above
// `limit`; a limit of 0 empties the cache. Temporary files younger than the
// grace period are not deleted. Gives the bytes freed; never fails: entries
// that cannot be read are skipped and failed deletions passed over.
uint64_t trim_thumbnail_cache(const std::filesystem::path& cache, uint64_t limit);

// Content hashes, as the index stores them (32 bytes).
using HashSet = std::set<std::vector<uint8_t>>;

// The same trim, but the thumbnails whose hash is not among those
// `read_in_use` gives (hashes_in_use), and those of the old flat layout, go
// before any other file: a cap keeps what the library still shows and takes
// first what no photo uses, however young. The hashes are read only when the
// cache is above `limit`, and after it is listed, so a thumbnail placed while
// they are read is not taken for unused. Reading them is the error; nothing
// is deleted then.
Result<uint64_t> trim_thumbnail_cache(const std::filesystem::path& cache, uint64_t limit,
                                      const std::function<Result<HashSet>()>& read_in_use);

// The hashes whose thumbnails are in use: every photo's content hash, and
// those marked by batches that have not committed yet (ThumbnailMark).
// Reading the photos' hashes is the error.
Result<HashSet> hashes_in_use(db::Connection& conn);

// A mark on a content hash whose thumbnails were placed for rows that have
// not committed yet (a batch of the index pass): the sweep counts the hash
// as in use while any mark on it lives. Copies mark again; dropping a mark
// removes it.
class ThumbnailMark {
 public:
  ThumbnailMark() = default;
  explicit ThumbnailMark(std::span<const uint8_t> hash);
  ThumbnailMark(const ThumbnailMark& other);
  ThumbnailMark(ThumbnailMark&& other) noexcept;
  ThumbnailMark& operator=(ThumbnailMark other) noexcept;
  ~ThumbnailMark();

 private:
  std::vector<uint8_t> hash_;  // empty: no mark
};

// What a sweep did: thumbnails deleted, the bytes they held, and those left
// for later because they were not a minute old yet.
struct SweepCounts {
  uint64_t deleted = 0;
  uint64_t bytes = 0;
  uint64_t later = 0;
  bool operator==(const SweepCounts&) const = default;
};

// A thumbnail no photo uses is deleted by the sweep once it is this old.
inline constexpr std::chrono::seconds kSweepAge{60};

// Deletes the thumbnails no photo of the index uses (nor a marked batch):
// sized ones whose hash is in no photo row, and every one of the old flat
// layout, once at least a minute old. Only the cache's own names at depths 1
// and 2 are looked at; temporary files, links and everything else stay.
// Failed deletions are passed over; reading the hashes in use is the error.
Result<SweepCounts> sweep_thumbnails(db::Connection& conn, const std::filesystem::path& cache);

// One step of reading hexadecimal text as bytes: takes the next two digits
// off the front of `text`. Nothing at the end of the text; an error for a
// pair (or a lone digit) that is not hexadecimal.
Result<std::optional<uint8_t>> next_hex_byte(std::string_view& text);

}  // namespace morvel::scan

// ---- Making and placing thumbnails ----
//
//   MORVEL_TRY(auto made, make_thumbnails(photo.image, kIndexWidths, {photo.full_width, photo.full_height}));
//   MORVEL_TRY(uint64_t written, place_thumbnails(cache, hash, made));

namespace morvel::scan {

// The widths the index pass makes, in this order.
inline constexpr std::array<uint32_t, 2> kIndexWidths = {360, 720};

struct Thumbnail {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;   // the resized pixels
  std::vector<uint8_t> jpeg;  // baseline JFIF, 4:4:4, quality 78
};

// The size of the photo the pixels stand for: a scaled-down decode carries
// the full size, which fixes the thumbnails' sizes.
struct PhotoSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// One thumbnail per asked width, never wider than the photo (a 300-pixel
// photo gives one of 300 for 360 and 720), height ⌊t × h / w⌋ and at least
// 1, resized with Lanczos3 from the pixels. A photo 0 pixels wide gives none.
Result<std::vector<Thumbnail>> make_thumbnails(const RgbImage& photo, std::span<const uint32_t> widths, PhotoSize full);
Result<std::vector<Thumbnail>> make_thumbnails(const RgbImage& photo, std::span<const uint32_t> widths);

// The width of a photo's thumbnail asked for at `asked` pixels: never wider
// than the photo shows upright, from the size and orientation its row holds
// (orientations 5 to 8 show the stored height as the width); `asked` when
// the row holds no size.
uint32_t shown_thumbnail_width(std::optional<int64_t> width, std::optional<int64_t> height,
                               std::optional<int64_t> orientation, uint32_t asked);

// The JPEG a thumbnail is stored as.
Result<std::vector<uint8_t>> encode_thumbnail_jpeg(const RgbImage& pixels);

// "{cache}/{first two hex digits}/{64 hex digits}-{width}.jpg".
std::filesystem::path thumbnail_path(const std::filesystem::path& cache, std::span<const uint8_t> hash,
                                     uint32_t width);

// The next number of the process-wide counter that keeps the temporary
// names of every cache writer (thumbnails, the sealer) apart.
uint64_t next_temporary_number();

// What a thumbnail write says, before the folder and why, when the cache or
// its prefix folder is not the account's own.
inline constexpr std::string_view kCacheNotOwn =
    "the thumbnail cache is not the account's own, so nothing is written there";

// Writes each thumbnail (sealed with the thumbnail key when one is set)
// under a temporary name beside its final one, then renames it into place,
// so a reader sees a whole old file or a whole new one. Gives the bytes
// written; the first failure ends it, thumbnails placed before it stay. A
// cache or prefix folder that is not the account's own fails it with
// kCacheNotOwn.
Result<uint64_t> place_thumbnails(const std::filesystem::path& cache, std::span<const uint8_t> hash,
                                  std::span<const Thumbnail> thumbnails);

}  // namespace morvel::scan
