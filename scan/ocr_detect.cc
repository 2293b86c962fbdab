/*
 * Prepares the detector's input and turns its probability map into rectangles of the photo.
 * detector_input_size picks a scaled map size aligned to 32, and detector_input resizes the photo
 * to it as normalised planes. find_text_regions flood-fills the map into components, keeps
 * confident ones and maps their boxes back to the photo; regions_to_read then orders and caps
 * them. The same DetectorSize must pass through all of these and the detector run, since the map
 * is indexed by it.
 */
#include "scan/ocr_detect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "scan/resize.h"

namespace morvel::scan {
namespace {

constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kDeviation = {0.229f, 0.224f, 0.225f};

// Float to unsigned as a saturating cast: NaN and negatives give 0, values
// past the top give the top, so no box arithmetic is undefined.
uint32_t saturating_u32(float v) {
  // Every comparison with NaN is false, so NaN lands here along with zero and negatives.
  if (!(v > 0.0f)) return 0;
  // 2^32 is exactly representable as a float, so anything too large for uint32 is caught before
  // the cast.
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

uint32_t side_for(uint32_t side, float scale) {
  // std::round takes halves away from zero: a side of 720 at scale 1 gives 22.5 → 23 units, 736
  // pixels.
  const float units = std::round(static_cast<float>(side) * scale / 32.0f);
  // A side of 10 gives 0.3125 units, rounded to 0, lifted to 1: 32 pixels.
  return std::max<uint32_t>(saturating_u32(units), 1) * 32;
}

// A component's bounding box in map pixels and its mean probability.
struct Component {
  uint32_t left, top, right, bottom;  // inclusive
  float mean;
};

// Grows the component that starts at `start` with an explicit stack (a
// recursive fill would overflow on a large region), marking its pixels.
Component grow(std::span<const float> map, uint32_t width, uint32_t height, size_t start, std::vector<uint8_t>& seen,
               std::vector<size_t>& stack) {
  Component c{static_cast<uint32_t>(start % width), static_cast<uint32_t>(start / width),
              static_cast<uint32_t>(start % width), static_cast<uint32_t>(start / width), 0.0f};
  double sum = 0;
  uint64_t count = 0;
  // Marking before pushing means each pixel enters the stack at most once; the stack is reused
  // across components.
  seen[start] = 1;
  stack.assign(1, start);
  auto visit = [&](size_t i) {
    if (!seen[i] && map[i] >= kTextPixelThreshold) {
      seen[i] = 1;
      stack.push_back(i);
    }
  };
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    const uint32_t x = static_cast<uint32_t>(i % width), y = static_cast<uint32_t>(i / width);
    sum += map[i];
    ++count;
    c.left = std::min(c.left, x);
    c.right = std::max(c.right, x);
    c.top = std::min(c.top, y);
    c.bottom = std::max(c.bottom, y);
    // The x guards keep i ± 1 from wrapping onto the neighbouring row; only four neighbours are
    // visited, so diagonal contact never joins.
    if (x > 0) visit(i - 1);
    if (x + 1 < width) visit(i + 1);
    if (y > 0) visit(i - width);
    if (y + 1 < height) visit(i + width);
  }
  // The start pixel is always popped, so count is at least 1.
  c.mean = static_cast<float>(sum / static_cast<double>(count));
  return c;
}

// The box taken back to the photo and grown by the unclip distance
// (area × 1.5 / perimeter), clamped to the photo.
TextRegion photo_region(const Component& c, DetectorSize size, uint32_t photo_width, uint32_t photo_height) {
  const float rx = static_cast<float>(photo_width) / static_cast<float>(size.width);
  const float ry = static_cast<float>(photo_height) / static_cast<float>(size.height);
  // Floor for the origin and ceil for the extent: at 2 photo pixels per map pixel, a box at map
  // (100, 10) of 50 × 20 becomes 100 × 40 at (200, 20), and d = round(4000 × 1.5 / 280) = 21 gives
  // {179, 0, 142, 81}.
  const uint32_t x1 = saturating_u32(std::floor(static_cast<float>(c.left) * rx));
  const uint32_t y1 = saturating_u32(std::floor(static_cast<float>(c.top) * ry));
  const uint32_t w1 = saturating_u32(std::ceil(static_cast<float>(c.right - c.left + 1) * rx));
  const uint32_t h1 = saturating_u32(std::ceil(static_cast<float>(c.bottom - c.top + 1) * ry));
  const float perimeter = 2.0f * (static_cast<float>(w1) + static_cast<float>(h1));
  const int64_t d =
      perimeter > 0 ? saturating_u32(std::round(static_cast<float>(w1) * static_cast<float>(h1) * 1.5f / perimeter))
                    : 0;
  // Signed 64-bit values let the origin minus d go below zero before the clamp.
  const int64_t left = std::max<int64_t>(int64_t{x1} - d, 0);
  const int64_t top = std::max<int64_t>(int64_t{y1} - d, 0);
  const int64_t right = std::min<int64_t>(photo_width, int64_t{x1} + w1 + d);
  const int64_t bottom = std::min<int64_t>(photo_height, int64_t{y1} + h1 + d);
  return {static_cast<uint32_t>(left), static_cast<uint32_t>(top),
          static_cast<uint32_t>(std::max<int64_t>(right - left, 0)),
          static_cast<uint32_t>(std::max<int64_t>(bottom - top, 0))};
}

}  // namespace

DetectorSize detector_input_size(uint32_t width, uint32_t height) {
  const uint32_t longer = std::max(width, height);
  const float scale =
      longer <= kDetectorLongestSide ? 1.0f : static_cast<float>(kDetectorLongestSide) / static_cast<float>(longer);
  return {side_for(width, scale), side_for(height, scale)};
}

Result<std::vector<float>> detector_input(const RgbImage& photo, DetectorSize size) {
  MORVEL_TRY(RgbImage scaled, resize_rgb(photo, size.width, size.height, ResizeFilter::Triangle));
  // 256 values per channel are computed once, so each pixel costs a lookup instead of a division.
  std::array<std::array<float, 256>, 3> table;
  for (size_t c = 0; c < 3; ++c)
    for (size_t v = 0; v < 256; ++v) table[c][v] = (static_cast<float>(v) / 255.0f - kMean[c]) / kDeviation[c];
  const size_t plane = size_t{size.width} * size.height;
  std::vector<float> planes(plane * 3);
  const uint8_t* rgb = scaled.rgb.data();
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < 3; ++c) planes[c * plane + i] = table[c][rgb[i * 3 + c]];
  return planes;
}

std::vector<TextRegion> find_text_regions(std::span<const float> map, DetectorSize size, uint32_t photo_width,
                                          uint32_t photo_height) {
  std::vector<TextRegion> regions;
  const size_t pixels = size_t{size.width} * size.height;
  // An empty size returns here, before grow divides by the width.
  if (map.size() < pixels || pixels == 0) return regions;
  std::vector<uint8_t> seen(pixels, 0);
  std::vector<size_t> stack;
  for (size_t i = 0; i < pixels; ++i) {
    // The negated comparison keeps a NaN probability from starting a component.
    if (seen[i] || !(map[i] >= kTextPixelThreshold)) continue;
    const Component c = grow(map, size.width, size.height, i, seen, stack);
    // A dropped component's pixels stay marked seen, so none of them start another.
    if (c.mean < kRegionMeanThreshold) continue;
    const TextRegion region = photo_region(c, size, photo_width, photo_height);
    if (region.width < 3 || region.height < 3) continue;
    regions.push_back(region);
  }
  return regions;
}

std::vector<TextRegion> regions_to_read(std::vector<TextRegion> regions) {
  auto area = [](const TextRegion& r) { return uint64_t{r.width} * r.height; };
  // Areas are taken in 64 bits so width × height cannot wrap, and stable_sort keeps equal areas in
  // scan order.
  std::stable_sort(regions.begin(), regions.end(),
                   [&](const TextRegion& a, const TextRegion& b) { return area(a) > area(b); });
  if (regions.size() > kMostRegions) regions.resize(kMostRegions);
  return regions;
}

}  // namespace morvel::scan
