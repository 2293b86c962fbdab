// Reading one line of text: the recogniser's input (a region of the photo
// cut out and brought to 48 pixels high) and the greedy reading of its
// per-step class probabilities into a line.
//
//   auto x = recogniser_input(photo, region);          // none for an empty cut
//   ... run the recogniser: T steps of C class probabilities ...
//   std::optional<ReadLine> line = read_line(probabilities, T, C, classes);
//
// Everything here keeps no state and may run on many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "scan/heic.h"
#include "scan/ocr_detect.h"

namespace morvel::scan {

inline constexpr uint32_t kLineHeight = 48;
inline constexpr uint32_t kNarrowestLine = 24;
inline constexpr uint32_t kWidestLine = 640;
// A line read less surely than this on average is left out.
inline constexpr float kLineConfidenceThreshold = 0.5f;

// clamp(⌈48 · width / height⌉, 24, 640): the line keeps its aspect ratio
// until the clamp applies. `height` must not be 0.
uint32_t recogniser_input_width(uint32_t width, uint32_t height);

// The recogniser's input "x" for one region: the region cut out of the
// photo (clamped to it), resized to recogniser_input_width × 48 (bilinear),
// as three planes R, G, B of (v / 255 − 0.5) × 2.
struct LineInput {
  uint32_t width = 0;  // of the tensor; its height is 48
  std::vector<float> planes;
};
// None when the cut is empty (zero width or height); an error when it
// cannot be resized.
Result<std::optional<LineInput>> recogniser_input(const RgbImage& photo, const TextRegion& region);

struct ReadLine {
  std::string text;
  float confidence = 0;
};

// Greedy CTC over `steps` × `classes.size()` probabilities, row by row:
// each step's most likely class (the first of equal ones; class 0 when no
// value is above the lowest finite float) is emitted when it is not the
// blank (class 0) and differs from the step before. The line is the
// emitted texts trimmed of Unicode white space, its confidence the mean of
// every emitted probability (trimmed spaces included). None when the
// trimmed line is empty or its confidence is below 0.5.
std::optional<ReadLine> read_line(std::span<const float> probabilities, size_t steps,
                                  const std::vector<std::string>& classes);

}  // namespace morvel::scan
