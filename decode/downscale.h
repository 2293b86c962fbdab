// Area-averaging reduction of a decoded picture to the frame the agent asked
// for: every frame pixel is the mean of the picture area it covers, weighted
// by how much of each picture pixel falls inside it, so fine detail averages
// out instead of aliasing.
//
//   FrameSize size = scaled_size(4032, 3024, 2048);                 // 2048 × 1536
//   std::vector<uint8_t> rgb = area_downscale(plane, stride, 4, 4032, 3024, size);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvel::decode {

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The size whose longer side is `max` when the picture's is longer, the
// picture's own size otherwise (a picture is never enlarged); the shorter side
// keeps the proportion, rounded, and is at least 1. `max` is at least 1.
FrameSize scaled_size(uint32_t width, uint32_t height, uint32_t max);

// Reduces a picture of width × height pixels, rows `stride` bytes apart, each
// pixel `pixel_bytes` bytes of which the first three are R, G, B (a fourth is
// ignored), to `out` (no side larger than the picture's). The result is
// out.width × out.height × 3 bytes, rows top to bottom without padding.
std::vector<uint8_t> area_downscale(const uint8_t* pixels, std::size_t stride, std::size_t pixel_bytes,
                                    uint32_t width, uint32_t height, FrameSize out);

}  // namespace morvel::decode
