// The decoding step on libheif: HEIC and HEIF photos to an upright, scaled
// sRGB frame. Each call reads, decodes and releases everything it made; it
// keeps no state and decodes on the calling thread only.
//
//   Result<DecodedFrame> f = decode_heif_file("/photos/IMG_1.HEIC", 2048);
//
// Failure texts (the agent keeps them as the photo's failure, so they stay
// those of the system decoder the index was first filled by):
//   "not a file path"                  the path is empty or holds a NUL
//   "ImageIO could not open it"        missing, unreadable, a folder, not HEIF
//   "ImageIO found no image in it"     no top-level image
//   "ImageIO decoded it to {W}x{H}"    a side of 0, or over 400,000,000 pixels
//   "ImageIO could not decode it"      any decoding error
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "decode/frame.h"

namespace morvel::decode {

Result<DecodedFrame> decode_heif_file(std::string_view path, uint32_t max);

// The size the file claims for its primary image, upright, read from its
// header without decoding: libheif decodes the whole picture before scaling
// it, so this is the size the decode holds. Failures as above; a side of 0
// or more than 400,000,000 pixels is "ImageIO decoded it to {W}x{H}".
Result<PictureSize> heif_file_size(std::string_view path);

// The same step on a file already in memory.
Result<DecodedFrame> decode_heif_bytes(std::span<const uint8_t> bytes, uint32_t max);

}  // namespace morvel::decode
