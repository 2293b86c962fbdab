/*
 * Turns one text region of a photo into the recogniser's input, and turns the recogniser's
 * per-step class scores back into a line. recogniser_input cuts the region and resizes it to a
 * 48-high strip of normalised R, G, B planes. read_line decodes the scores greedily and keeps only
 * lines that are non-empty and read surely enough.
 */
#include "scan/ocr_recognise.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/utf8.h"
#include "scan/resize.h"

namespace morvel::scan {

// Adding height − 1 before dividing rounds up: 49 × 47 gives (2352 + 46) / 47 = 51. The 64-bit
// product cannot overflow for any 32-bit sides, and height must be nonzero.
uint32_t recogniser_input_width(uint32_t width, uint32_t height) {
  // In integers, so the ceiling is exact whatever the sides.
  const uint64_t scaled = (uint64_t{kLineHeight} * width + height - 1) / height;
  return static_cast<uint32_t>(std::clamp<uint64_t>(scaled, kNarrowestLine, kWidestLine));
}

Result<std::optional<LineInput>> recogniser_input(const RgbImage& photo, const TextRegion& region) {
  // Clamping the corner to the photo keeps the subtractions below from wrapping. A region starting
  // at or past the right or bottom edge gets a zero side and yields none.
  const uint32_t left = std::min(region.x, photo.width), top = std::min(region.y, photo.height);
  const uint32_t width = std::min<uint64_t>(region.width, photo.width - left);
  const uint32_t height = std::min<uint64_t>(region.height, photo.height - top);
  if (width == 0 || height == 0) return std::optional<LineInput>();

  RgbImage cut;
  cut.width = width;
  cut.height = height;
  cut.rgb.resize(uint64_t{width} * height * 3);
  for (uint64_t row = 0; row < height; ++row)
    std::memcpy(cut.rgb.data() + row * width * 3, photo.rgb.data() + ((top + row) * photo.width + left) * 3,
                uint64_t{width} * 3);

  LineInput input;
  input.width = recogniser_input_width(width, height);
  MORVEL_TRY(RgbImage line, resize_rgb(cut, input.width, kLineHeight, ResizeFilter::Triangle));
  const size_t plane = size_t{input.width} * kLineHeight;
  input.planes.resize(plane * 3);
  // The layout is channel-major, one whole plane per colour, and each value is mapped so that 0
  // becomes −1 and 255 becomes 1.
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < 3; ++c)
      input.planes[c * plane + i] = (static_cast<float>(line.rgb[i * 3 + c]) / 255.0f - 0.5f) * 2.0f;
  return std::optional<LineInput>(std::move(input));
}

std::optional<ReadLine> read_line(std::span<const float> probabilities, size_t steps,
                                  const std::vector<std::string>& classes) {
  const size_t count = classes.size();
  if (count == 0 || probabilities.size() < steps * count) return std::nullopt;
  std::string text;
  double sum = 0;
  size_t emitted = 0;
  size_t previous = 0;
  for (size_t t = 0; t < steps; ++t) {
    const float* step = probabilities.data() + t * count;
    size_t best = 0;
    // Starting at the lowest finite float means a step whose values are all −∞, NaN or that lowest
    // value never leaves class 0, the blank.
    float best_value = std::numeric_limits<float>::lowest();
    for (size_t c = 0; c < count; ++c)
      if (step[c] > best_value) {
        best = c;
        best_value = step[c];
      }
    if (best != 0 && best != previous) {
      text += classes[best];
      sum += best_value;
      ++emitted;
    }
    previous = best;
  }
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  // emitted is nonzero here, because a non-empty trimmed text needs at least one emitted class.
  const float confidence = static_cast<float>(sum / static_cast<double>(emitted));
  if (!(confidence >= kLineConfidenceThreshold)) return std::nullopt;
  return ReadLine{std::string(trimmed), confidence};
}

}  // namespace morvel::scan
