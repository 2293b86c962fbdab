// Photo decoding: one photo file to an upright 8-bit RGB image in memory.
// JPEG, PNG, GIF and WebP are decoded in process; the HEIF family, told by
// the file's content and not its name, goes to the process's HEIC decoder
// (scan/heic.h), without which it cannot be read at all.
//
//   MORVEL_TRY(DecodedPhoto photo, decode_photo(path, orientation));
//   ... use photo.image ...    // its bytes stay counted in the budget meanwhile
//
// A photo folder can hold anything, so a file's header is read first and a
// file that claims an absurd size is refused before any pixel is allocated;
// the file's bytes are reserved from the process's decode budget
// (scan/decode_budget.h) before the file is read into memory, and the rest of
// the decode's peak before it allocates; the decoded image's own bytes stay
// reserved for as long as it lives. A picture far larger than anything made
// from it is decoded smaller where its decoder can scale while decoding.
// Every function here keeps no state and may run on many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "scan/decode_budget.h"
#include "scan/heic.h"

namespace morvel::scan {

// width × height, in 64 bits, may not exceed this.
inline constexpr uint64_t kMaxPhotoPixels = 400'000'000;
// The longest side asked of the HEIC decoder.
inline constexpr uint32_t kHeicMaxSide = 2048;

// What the decode helper holds at most while it decodes a HEIC or HEIF photo
// of `width` × `height` (as the file claims it), whatever frame it answers:
// the decoder's planes and the whole picture in RGB before it is scaled
// down (measured: 12 to 13 bytes a pixel at 12 and 48 megapixels), and the
// frame.
inline constexpr uint64_t kHeicBytesPerPixel = 13;
inline uint64_t heic_decode_bytes(uint32_t width, uint32_t height) {
  return uint64_t{width} * height * kHeicBytesPerPixel + uint64_t{kHeicMaxSide} * kHeicMaxSide * 3;
}
// Past this longer side a picture is far larger than anything made from it
// (thumbnails of at most 2048 pixels, models that see at most 960, crops of
// what they found); a JPEG, or a WebP still image, that large is decoded at
// the smallest M/8 of its size that keeps its longer side at least this
// long, or at what a thumbnail's width needs when that is less.
inline constexpr uint32_t kLongestDecodedSide = 8192;
// What follows the path when a HEIF photo meets a system without a decoder.
inline constexpr std::string_view kNoHeicDecoder = " is HEIC, which this system cannot decode";

// A decoded photo that may be smaller than the photo itself.
struct DecodedPhoto {
  // The image's bytes in the process's decode budget. Declared first, so it
  // is given back only once the image is freed.
  DecodeBudget::Lease lease;
  RgbImage image;            // upright
  // The upright size of the photo at full size; for a HEIF photo the HEIC
  // decoder shrank, the size it reports.
  uint32_t full_width = 0;
  uint32_t full_height = 0;
};

// Decodes the whole photo (at full size unless it is far larger than
// anything made from it: kLongestDecodedSide) and turns it upright by its
// EXIF orientation (1 to 8; anything else, or none, leaves it as stored).
// Errors name the step and the path: "opening {path}", "identifying {path}",
// "reading dimensions of {path}", "{path} claims {w}x{h}, which is not a
// photograph", "decoding {path}", "{path} decoded to an empty image",
// "{path} is HEIC, which this system cannot decode". Only a regular file is
// read ("opening {path}: it is not a regular file"), and only as far as the
// size it had when opened ("identifying {path}: " + kGrewWhileRead).
Result<DecodedPhoto> decode_photo(const std::filesystem::path& path, std::optional<uint32_t> orientation);

// The index pass's decode, from the file's bytes already read, which `held`
// (a lease of the process's decode budget) counts: as decode_photo, except
// that a JPEG is decoded at the smallest M/8 of its size that still gives
// the thumbnails and the colours what they need (index_scale_eighths). The
// full size comes with it, so dimensions and thumbnail sizes are those of a
// full decode. A HEIF photo goes to the HEIC decoder by its path.
Result<DecodedPhoto> decode_photo_for_index(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                            const DecodeBudget::Lease& held, std::optional<uint32_t> orientation);

// One thumbnail's decode: as decode_photo, except that a JPEG is decoded at
// the smallest M/8 of its size that keeps the upright image at least
// min(min_width, full width) wide (scale_eighths), and a picture far larger
// than kLongestDecodedSide at least that small where it can be.
Result<DecodedPhoto> decode_photo_for_width(const std::filesystem::path& path, std::optional<uint32_t> orientation,
                                            uint32_t min_width);

// The M (1 to 8) of the M/8 scale a JPEG of this stored size is decoded at:
// the smallest that keeps the upright image at least min(min_width, full
// width) wide and each side at least min(256, full side). The index pass
// asks for 720.
uint32_t scale_eighths(uint32_t width, uint32_t height, std::optional<uint32_t> orientation, uint32_t min_width);
uint32_t index_scale_eighths(uint32_t width, uint32_t height, std::optional<uint32_t> orientation);

// Whether the first 12 bytes say HEIF: "ftyp" at byte 4 and a major brand of
// the family at byte 8 (compatible brands are not looked at).
bool is_heif(std::span<const uint8_t> first_bytes);

// Turns the image upright: 2 mirrors left to right, 3 turns 180°, 4 mirrors
// top to bottom, 5 to 8 turn it a quarter (and mirror) and swap its sides.
RgbImage apply_orientation(RgbImage image, std::optional<uint32_t> orientation);

}  // namespace morvel::scan
