// The sealed thumbnail cache on disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "scan/heic.h"

namespace morvel::scan {

// Deletes thumbnail files of the cache, oldest modification time first, until
// their total size is at most `byte_limit`; a limit of 0 empties the cache.
// Only regular files are counted and deleted (links are left alone). A missing
// cache folder holds nothing. Returns how many files were deleted.
Result<uint64_t> trim_thumbnail_cache(const std::filesystem::path& cache, uint64_t byte_limit);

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

// The JPEG a thumbnail is stored as.
Result<std::vector<uint8_t>> encode_thumbnail_jpeg(const RgbImage& pixels);

// "{cache}/{first two hex digits}/{64 hex digits}-{width}.jpg".
std::filesystem::path thumbnail_path(const std::filesystem::path& cache, std::span<const uint8_t> hash,
                                     uint32_t width);

// The next number of the process-wide counter that keeps the temporary
// names of every cache writer (thumbnails, the sealer) apart.
uint64_t next_temporary_number();

// Writes each thumbnail (sealed with the thumbnail key when one is set)
// under a temporary name beside its final one, then renames it into place,
// so a reader sees a whole old file or a whole new one. Gives the bytes
// written; the first failure ends it, thumbnails placed before it stay.
Result<uint64_t> place_thumbnails(const std::filesystem::path& cache, std::span<const uint8_t> hash,
                                  std::span<const Thumbnail> thumbnails);

}  // namespace morvel::scan
