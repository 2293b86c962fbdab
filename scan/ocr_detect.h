// Finding where text is in a photo: the detector's input (the photo brought
// to sides that are multiples of 32, at most 960 on the longer one) and the
// reading of its probability map into the rectangles that hold text.
//
//   DetectorSize size = detector_input_size(photo.width, photo.height);
//   MORVEL_TRY(std::vector<float> x, detector_input(photo, size));
//   ... run the detector: a map of size.height × size.width probabilities ...
//   auto regions = regions_to_read(find_text_regions(map, size, photo.width, photo.height));
//
// Everything here keeps no state and may run on many threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "scan/heic.h"

namespace morvel::scan {

// One place where the detector found text, in pixels of the decoded photo.
struct TextRegion {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const TextRegion&) const = default;
};

inline constexpr uint32_t kDetectorLongestSide = 960;
// A pixel at least this likely to be text belongs to a region…
inline constexpr float kTextPixelThreshold = 0.3f;
// …and a region is kept when its pixels are this likely on average.
inline constexpr float kRegionMeanThreshold = 0.6f;
// Only this many of the largest regions are read.
inline constexpr size_t kMostRegions = 24;

struct DetectorSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DetectorSize&) const = default;
};

// The photo scaled so its longer side is at most 960, each side then
// rounded (halves away from zero) to a multiple of 32, at least 32. A photo
// already within 960 is still brought to multiples of 32.
DetectorSize detector_input_size(uint32_t width, uint32_t height);

// The detector's input "x": the photo resized to `size` (bilinear, no
// cropping) as three planes R, G, B of (v / 255 − mean) / std with the
// ImageNet means and deviations. Fails when the photo cannot be resized.
Result<std::vector<float>> detector_input(const RgbImage& photo, DetectorSize size);

// The regions of a probability map of size.height rows of size.width values:
// 4-connected components of pixels of probability ≥ 0.3, kept when their
// mean is ≥ 0.6, their bounding boxes taken back to a photo of
// photo_width × photo_height and grown by the unclip distance (clamped to
// the photo), those narrower or lower than 3 pixels dropped. In the order
// the map is scanned (row by row) by each component's first pixel.
std::vector<TextRegion> find_text_regions(std::span<const float> map, DetectorSize size, uint32_t photo_width,
                                          uint32_t photo_height);

// The regions to read, largest area first (equal areas keep their order),
// at most 24.
std::vector<TextRegion> regions_to_read(std::vector<TextRegion> regions);

}  // namespace morvel::scan
