// A photo's picture hash: BLAKE3 of the picture its smallest thumbnail shows
// (the size and the pixels the stored JPEG decodes to). An edit of the file's
// metadata alone leaves it as it was, so a photo edited and moved before it
// was read again is still found by it. The index pass takes it from the
// thumbnail it has just made; upkeep takes it from the thumbnail in the cache
// for photos read before it was kept. Both come to the same hash, as both
// hash what the one JPEG decodes to.
//
//   MORVEL_TRY(PictureHash picture, thumbnail_picture_hash(thumbnails.front().jpeg));
//   auto cached = cached_picture_hash(cache, content_hash, index_thumbnail_width(w, h, orientation));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.h"

namespace morvel::scan {

using PictureHash = std::array<uint8_t, 32>;

// The hash of `width` × `height` pixels of 8-bit RGB.
PictureHash picture_hash(uint32_t width, uint32_t height, std::span<const uint8_t> rgb);

// The hash of the picture a thumbnail's JPEG decodes to. Fails with the
// decoder's words when the bytes are no JPEG it reads whole.
Result<PictureHash> thumbnail_picture_hash(std::span<const uint8_t> jpeg);

// The same from the thumbnail of the content `hash` and `width` in the cache,
// sealed with the thumbnail key when one is set. Fails, naming the file,
// when it is missing or unreadable, does not open with the key, is not a
// whole JPEG, or is not `width` pixels wide.
Result<PictureHash> cached_picture_hash(const std::filesystem::path& cache, std::span<const uint8_t> hash,
                                        uint32_t width);

}  // namespace morvel::scan
