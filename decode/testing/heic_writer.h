// Writes HEIC files with libheif's own encoder, for tests and benchmarks that
// need what heif-enc cannot make: an orientation, an alpha channel, a stored
// ICC profile or nclx colour description, 10 bits a channel.
//
//   HeicOptions o;
//   o.orientation = 6;
//   MORVEL_TRY_VOID(write_heic(dir.file("a.heic"), solid_picture(64, 32, {200, 100, 50}), o));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace morvel::decode::testing {

// Interleaved 8-bit pixels, rows top to bottom: R, G, B (and A when `alpha`).
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  bool alpha = false;
  std::vector<uint8_t> pixels;

  int channels() const { return alpha ? 4 : 3; }
  uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (std::size_t{y} * width + x) * channels(); }
};

Picture solid_picture(uint32_t width, uint32_t height, std::array<uint8_t, 3> rgb);

// The colour description stored in an nclx box (codes as in ITU-T H.273).
struct Nclx {
  uint16_t primaries = 1;
  uint16_t transfer = 13;
  uint16_t matrix = 6;
};

struct HeicOptions {
  int orientation = 1;             // EXIF orientation the file asks for (irot/imir boxes)
  std::vector<uint8_t> icc;        // stored as the picture's ICC profile when not empty
  std::optional<Nclx> nclx;        // stored as the picture's nclx colour description
  bool ten_bit = false;            // stored with 10 bits a channel (the 8-bit values times 4)
  int quality = 90;                // lossy quality 0..100
  std::string preset;              // the HEVC encoder's speed preset; empty for its default
};

// Encodes the picture as the primary image of a new HEIC file at `path`.
Result<void> write_heic(const std::string& path, const Picture& picture, const HeicOptions& options = {});

}  // namespace morvel::decode::testing
