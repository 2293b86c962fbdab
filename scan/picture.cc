/*
 * Hashes the picture a thumbnail shows, not its file bytes: picture_hash feeds BLAKE3 the width
 * and height, then the RGB pixels. thumbnail_picture_hash decodes a JPEG and hashes its pixels.
 * cached_picture_hash finds the cached thumbnail, unseals it when a thumbnail key is set, checks
 * that it is a whole JPEG of the asked width, then takes the same route.
 */
#include "scan/picture.h"

#include <blake3.h>

#include <optional>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "scan/heic.h"
#include "scan/image_formats.h"
#include "scan/thumbs.h"
#include "vault/key_slots.h"
#include "vault/private_file.h"
#include "vault/seal.h"

namespace morvel::scan {
namespace {

// Its start and end markers: a file cut short decodes with a warning, to
// a picture that is not the thumbnail's.
bool is_whole_jpeg(std::span<const uint8_t> bytes) {
  // Fewer than four bytes always fails, even a three-byte buffer that starts FF D8.
  return bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[bytes.size() - 2] == 0xFF &&
         bytes.back() == 0xD9;
}

// The thumbnail's JPEG, as the thumbnailer takes one: with a thumbnail key,
// a sealed file that opens with it; without, a plain file.
Result<std::vector<uint8_t>> thumbnail_jpeg(std::vector<uint8_t> bytes) {
  if (const vault::Key32* key = vault::thumbnail_key()) {
    // The opened content replaces the sealed bytes; a file that does not open with the key fails
    // here.
    MORVEL_TRY(bytes, vault::open_sealed_file(*key, bytes));
  }
  if (!is_whole_jpeg(bytes)) return fail("it is not a whole JPEG");
  return bytes;
}

}  // namespace

PictureHash picture_hash(uint32_t width, uint32_t height, std::span<const uint8_t> rgb) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const uint32_t size[] = {width, height};
  // The dimensions go in before the pixels, so a 2×3 and a 3×2 picture with the same bytes hash
  // apart.
  blake3_hasher_update(&hasher, size, sizeof size);
  blake3_hasher_update(&hasher, rgb.data(), rgb.size());
  PictureHash hash{};
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  return hash;
}

Result<PictureHash> thumbnail_picture_hash(std::span<const uint8_t> jpeg) {
  MORVEL_TRY(ImageHeader header, read_jpeg_header(jpeg));
  RgbImage pixels;
  MORVEL_TRY_VOID(decode_jpeg(jpeg, header, 8, pixels));
  return picture_hash(pixels.width, pixels.height, pixels.rgb);
}

Result<PictureHash> cached_picture_hash(const std::filesystem::path& cache, std::span<const uint8_t> hash,
                                        uint32_t width) {
  const std::filesystem::path path = thumbnail_path(cache, hash, width);
  const std::string shown = utf8_lossy(path.native());
  MORVEL_TRY(std::optional<std::vector<uint8_t>> bytes, vault::read_whole_file(path.string()), "reading " + shown);
  // An empty result, as opposed to an error, means no file is there.
  if (!bytes) return fail("reading " + shown + ": there is no such thumbnail");
  MORVEL_TRY(std::vector<uint8_t> jpeg, thumbnail_jpeg(std::move(*bytes)), "reading " + shown);
  MORVEL_TRY(ImageHeader header, read_jpeg_header(jpeg), "decoding " + shown);
  // The width comes from the header alone, so a wrong-sized thumbnail is refused before its pixels
  // are decoded.
  if (header.width != width)
    return fail("decoding " + shown + ": it is " + std::to_string(header.width) + " pixels wide, not " +
                std::to_string(width));
  MORVEL_TRY(PictureHash picture, thumbnail_picture_hash(jpeg), "decoding " + shown);
  return picture;
}

}  // namespace morvel::scan
