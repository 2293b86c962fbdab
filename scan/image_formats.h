// The four formats decoded in process, each over its own library: JPEG
// (TurboJPEG), PNG (libpng), GIF (giflib) and WebP (libwebp). Internal to
// scan/decode: every function reads a whole file already in memory, and an
// error holds only the cause (the decoder's own words); the caller adds which
// step and which file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/error.h"
#include "scan/heic.h"

namespace morvel::scan {

enum class ImageFormat { Jpeg, Png, Gif, Webp };

// Told by the file's first bytes; nothing for anything else.
std::optional<ImageFormat> format_from_content(std::span<const uint8_t> bytes);
// Told by the path's extension, case ignored.
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path);

// No decoder allocation may exceed this, while reading the header or decoding.
inline constexpr uint64_t kMaxDecoderAllocation = 2ull << 30;
// The largest side accepted while reading a header.
inline constexpr uint32_t kMaxHeaderSide = 65'535;

struct ImageHeader {
  uint32_t width = 0;   // as stored, before any orientation
  uint32_t height = 0;
  // What the decoder needs besides its output, at full size: a progressive
  // JPEG's coefficients, a GIF's canvas of palette indices, an animation's
  // frames, a CMYK JPEG's four-channel copy.
  uint64_t working_bytes = 0;
  // Whether the decoder can scale this image by M/8 while decoding it: a
  // JPEG, a WebP still image.
  bool scalable = false;
};

// Reads the size from the header, refusing a side over 65,535 pixels.
Result<ImageHeader> read_image_header(ImageFormat format, std::span<const uint8_t> bytes);

// A JPEG's side decoded at M/8 of its size (TurboJPEG rounds up).
inline uint32_t scaled_side(uint32_t side, uint32_t eighths) {
  return static_cast<uint32_t>((static_cast<uint64_t>(side) * eighths + 7) / 8);
}

// Decodes the first (or only) image into 8-bit RGB: grey expanded, alpha
// dropped without compositing, 16-bit samples scaled. `eighths` (1 to 8)
// scales an image whose header says it is scalable to scaled_side of each
// side; others take 8 only. `out` gets the size and pixels.
Result<void> decode_image(ImageFormat format, std::span<const uint8_t> bytes, const ImageHeader& header,
                          uint32_t eighths, RgbImage& out);

// Each format's own pair, used by the two above.
Result<ImageHeader> read_jpeg_header(std::span<const uint8_t> bytes);
Result<void> decode_jpeg(std::span<const uint8_t> bytes, const ImageHeader& header, uint32_t eighths, RgbImage& out);
Result<ImageHeader> read_png_header(std::span<const uint8_t> bytes);
Result<void> decode_png(std::span<const uint8_t> bytes, const ImageHeader& header, RgbImage& out);
Result<ImageHeader> read_gif_header(std::span<const uint8_t> bytes);
Result<void> decode_gif(std::span<const uint8_t> bytes, const ImageHeader& header, RgbImage& out);
Result<ImageHeader> read_webp_header(std::span<const uint8_t> bytes);
Result<void> decode_webp(std::span<const uint8_t> bytes, const ImageHeader& header, uint32_t eighths, RgbImage& out);

}  // namespace morvel::scan
