#include "decode/downscale.h"

#include <algorithm>
#include <cstring>

namespace morvel::decode {
namespace {

// Where one source pixel of an axis lands. Measured in units where a source
// pixel is `out` long and a target pixel `in` long, the source pixel covers
// part of target pixel `target` and the rest of the next one; going down, one
// source pixel never touches more than two target pixels. The weights are
// those parts over `in`, so every target pixel's weights add up to one.
struct Share {
  uint32_t target;
  float first;
  float second;  // 0 when the pixel lies within one target pixel
};

std::vector<Share> shares(uint32_t in, uint32_t out) {
  std::vector<Share> s(in);
  for (uint32_t i = 0; i < in; ++i) {
    const uint64_t start = uint64_t{i} * out;
    const auto target = static_cast<uint32_t>(start / in);
    const uint64_t boundary = uint64_t{target + 1} * in;
    const uint64_t first = std::min<uint64_t>(out, boundary - start);
    s[i] = {target, float(first) / float(in), float(out - first) / float(in)};
  }
  return s;
}

// Adds one source row, weighted, to the column sums of a target row: `sums`
// holds R, G, B of every source column.
void add_row(const uint8_t* src, std::size_t pixel_bytes, uint32_t width, float weight, float* sums) {
  if (pixel_bytes == 3) {
    // The common case runs over plain bytes, which the compiler vectorises.
    for (std::size_t i = 0; i < std::size_t{width} * 3; ++i) sums[i] += float(src[i]) * weight;
    return;
  }
  for (uint32_t x = 0; x < width; ++x, src += pixel_bytes, sums += 3) {
    sums[0] += float(src[0]) * weight;
    sums[1] += float(src[1]) * weight;
    sums[2] += float(src[2]) * weight;
  }
}

// Reduces a target row's column sums across to its pixels.
void finish_row(const float* sums, const std::vector<Share>& across, std::vector<float>& pixels, uint8_t* out) {
  std::fill(pixels.begin(), pixels.end(), 0.0f);
  for (std::size_t x = 0; x < across.size(); ++x, sums += 3) {
    const Share& s = across[x];
    float* to = pixels.data() + std::size_t{s.target} * 3;
    to[0] += sums[0] * s.first;
    to[1] += sums[1] * s.first;
    to[2] += sums[2] * s.first;
    if (s.second != 0.0f) {
      to[3] += sums[0] * s.second;
      to[4] += sums[1] * s.second;
      to[5] += sums[2] * s.second;
    }
  }
  for (std::size_t i = 0; i < pixels.size(); ++i) out[i] = static_cast<uint8_t>(std::min(pixels[i] + 0.5f, 255.0f));
}

}  // namespace

FrameSize scaled_size(uint32_t width, uint32_t height, uint32_t max) {
  const uint32_t longer = std::max(width, height), shorter = std::min(width, height);
  if (longer <= max) return {width, height};
  const auto scaled = static_cast<uint32_t>((uint64_t{shorter} * max + longer / 2) / longer);
  const uint32_t side = std::max<uint32_t>(scaled, 1);
  return width >= height ? FrameSize{max, side} : FrameSize{side, max};
}

std::vector<uint8_t> area_downscale(const uint8_t* pixels, std::size_t stride, std::size_t pixel_bytes,
                                    uint32_t width, uint32_t height, FrameSize out) {
  const std::size_t out_row = std::size_t{out.width} * 3;
  std::vector<uint8_t> frame(out_row * out.height);

  if (out.width == width && out.height == height) {
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* src = pixels + stride * y;
      uint8_t* dst = frame.data() + out_row * y;
      if (pixel_bytes == 3) {
        std::memcpy(dst, src, out_row);
      } else {
        for (uint32_t x = 0; x < width; ++x) std::memcpy(dst + 3 * x, src + pixel_bytes * x, 3);
      }
    }
    return frame;
  }

  // Down the rows first, over whole source rows (long, plain runs), then
  // across once per finished target row.
  const std::vector<Share> across = shares(width, out.width);
  const std::vector<Share> down = shares(height, out.height);
  std::vector<float> current(std::size_t{width} * 3), next(std::size_t{width} * 3), row_pixels(out_row);
  uint32_t target_row = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = pixels + stride * y;
    const Share& s = down[y];
    add_row(src, pixel_bytes, width, s.first, current.data());
    if (s.second != 0.0f) add_row(src, pixel_bytes, width, s.second, next.data());
    // The target row is whole once this source row reaches its lower edge.
    if (uint64_t{y + 1} * out.height >= uint64_t{target_row + 1} * height) {
      finish_row(current.data(), across, row_pixels, frame.data() + out_row * target_row);
      std::swap(current, next);
      std::fill(next.begin(), next.end(), 0.0f);
      ++target_row;
    }
  }
  return frame;
}

}  // namespace morvel::decode
