#include "scan/resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace morvel::scan {
namespace {

float support_of(ResizeFilter filter) { return filter == ResizeFilter::Lanczos3 ? 3.0f : 1.0f; }

double kernel(ResizeFilter filter, double x) {
  x = std::fabs(x);
  if (filter == ResizeFilter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
  if (x >= 3.0) return 0.0;
  if (x < 1e-8) return 1.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each target position, the first source position it reads and a
// fixed number of weights (zero past the edge), normalised to sum to 1.
struct Weights {
  std::vector<uint32_t> first;
  std::vector<float> w;
  uint32_t taps = 0;
};

Weights weights_for(uint32_t source, uint32_t target, ResizeFilter filter) {
  const double scale = static_cast<double>(source) / target;
  const double stretch = std::max(scale, 1.0);  // a downscale widens the kernel
  const double support = support_of(filter) * stretch;
  Weights out;
  out.taps = std::min<uint32_t>(source, static_cast<uint32_t>(std::ceil(support)) * 2 + 1);
  out.first.resize(target);
  out.w.assign(static_cast<size_t>(target) * out.taps, 0.0f);
  std::vector<double> raw(out.taps);
  for (uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * scale;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    left = std::max<int64_t>(left, 0);
    right = std::min<int64_t>(right, source);
    // Keep the window within `taps`, sliding it inside the source.
    if (right - left > out.taps) right = left + out.taps;
    double sum = 0;
    std::fill(raw.begin(), raw.end(), 0.0);
    for (int64_t j = left; j < right; ++j) {
      raw[j - left] = kernel(filter, (j + 0.5 - centre) / stretch);
      sum += raw[j - left];
    }
    const int64_t first = std::min<int64_t>(left, static_cast<int64_t>(source) - out.taps);
    const int64_t shift = left - first;
    out.first[i] = static_cast<uint32_t>(first);
    for (int64_t k = 0; k < right - left; ++k)
      out.w[static_cast<size_t>(i) * out.taps + shift + k] = static_cast<float>(sum != 0 ? raw[k] / sum : 0);
  }
  return out;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

// The hot loop, kept apart so the compiler sees that the rows do not overlap
// and runs it over many bytes at once.
void accumulate(float* __restrict acc, const uint8_t* __restrict row, float weight, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] += weight * static_cast<float>(row[i]);
}

void store(uint8_t* __restrict dst, const float* __restrict acc, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = to_byte(acc[i]);
}

// Rows of `row_bytes` each, `rows` of them, resampled to `target` rows.
std::vector<uint8_t> resample_rows(const uint8_t* src, size_t row_bytes, uint32_t rows, uint32_t target,
                                   ResizeFilter filter) {
  const Weights weights = weights_for(rows, target, filter);
  std::vector<uint8_t> out(row_bytes * target);
  std::vector<float> acc(row_bytes);
  for (uint32_t y = 0; y < target; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = weights.w.data() + static_cast<size_t>(y) * weights.taps;
    for (uint32_t k = 0; k < weights.taps; ++k) {
      if (w[k] == 0.0f) continue;
      accumulate(acc.data(), src + (static_cast<size_t>(weights.first[y]) + k) * row_bytes, w[k], row_bytes);
    }
    store(out.data() + static_cast<size_t>(y) * row_bytes, acc.data(), row_bytes);
  }
  return out;
}

// The image of `width` × `height` pixels mirrored over its diagonal, in
// tiles so that both sides are read and written a cache line at a time.
std::vector<uint8_t> transpose(const uint8_t* src, uint32_t width, uint32_t height) {
  constexpr uint32_t kTile = 32;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
  for (uint32_t ty = 0; ty < height; ty += kTile)
    for (uint32_t tx = 0; tx < width; tx += kTile)
      for (uint32_t y = ty; y < std::min(height, ty + kTile); ++y)
        for (uint32_t x = tx; x < std::min(width, tx + kTile); ++x) {
          const uint8_t* s = src + (static_cast<size_t>(y) * width + x) * 3;
          uint8_t* d = out.data() + (static_cast<size_t>(x) * height + y) * 3;
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        }
  return out;
}

}  // namespace

Result<RgbImage> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height, ResizeFilter filter) {
  const uint64_t needed = static_cast<uint64_t>(image.width) * image.height * 3;
  if (image.rgb.size() < needed)
    return fail("the image holds " + std::to_string(image.rgb.size()) + " bytes, fewer than its " +
                std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels");
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return fail("an image side is 0");

  // Rows first: height changes over whole rows; then the columns, as rows
  // of the transposed image.
  std::vector<uint8_t> rows = image.height == height
                                  ? std::vector<uint8_t>(image.rgb.begin(), image.rgb.begin() + needed)
                                  : resample_rows(image.rgb.data(), static_cast<size_t>(image.width) * 3, image.height,
                                                  height, filter);
  RgbImage out;
  out.width = width;
  out.height = height;
  if (image.width == width) {
    out.rgb = std::move(rows);
    return out;
  }
  const std::vector<uint8_t> columns = transpose(rows.data(), image.width, height);
  const std::vector<uint8_t> resized =
      resample_rows(columns.data(), static_cast<size_t>(height) * 3, image.width, width, filter);
  out.rgb = transpose(resized.data(), height, width);
  return out;
}

}  // namespace morvel::scan
