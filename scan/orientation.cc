// Turning a decoded image upright by its EXIF orientation.
#include "scan/decode.h"

namespace morvel::scan {

RgbImage apply_orientation(RgbImage image, std::optional<uint32_t> orientation) {
  const uint32_t o = orientation.value_or(1);
  if (o < 2 || o > 8) return image;
  const int64_t w = image.width, h = image.height;
  const bool swaps = o >= 5;
  RgbImage out;
  out.width = static_cast<uint32_t>(swaps ? h : w);
  out.height = static_cast<uint32_t>(swaps ? w : h);
  out.longest = image.longest;
  out.rgb.resize(image.rgb.size());
  const int64_t row = w * 3;
  // For each row of the result: where in the source its first pixel lies
  // (column sx, row sy) and how far the source moves per pixel of the row.
  for (int64_t y = 0; y < out.height; ++y) {
    int64_t sx = 0, sy = 0, step = 0;
    switch (o) {
      case 2: sx = w - 1, sy = y, step = -3; break;          // mirror left to right
      case 3: sx = w - 1, sy = h - 1 - y, step = -3; break;  // 180°
      case 4: sx = 0, sy = h - 1 - y, step = 3; break;       // mirror top to bottom
      case 5: sx = y, sy = 0, step = row; break;             // quarter clockwise, mirrored: a transpose
      case 6: sx = y, sy = h - 1, step = -row; break;        // quarter clockwise
      case 7: sx = w - 1 - y, sy = h - 1, step = -row; break;  // three quarters, mirrored
      case 8: sx = w - 1 - y, sy = 0, step = row; break;     // three quarters clockwise
    }
    const uint8_t* src = image.rgb.data();
    uint8_t* dst = out.rgb.data() + y * out.width * 3;
    int64_t at = sy * row + sx * 3;
    for (int64_t x = 0; x < out.width; ++x, at += step, dst += 3) {
      dst[0] = src[at];
      dst[1] = src[at + 1];
      dst[2] = src[at + 2];
    }
  }
  return out;
}

}  // namespace morvel::scan
