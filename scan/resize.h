// Resizing RGB images by separable convolution: the vertical pass runs over
// whole rows at once, the horizontal one over bands of eight rows laid out
// column by column, so both read memory in order. Weights are worked out
// once per source and target size.
//
//   MORVEL_TRY(RgbImage small, resize_rgb(photo, 720, 540, ResizeFilter::Lanczos3));
#pragma once

#include <cstdint>

#include "core/error.h"
#include "scan/heic.h"

namespace morvel::scan {

enum class ResizeFilter {
  Triangle,  // support 1: bilinear
  Lanczos3,  // support 3
};

// The whole image scaled to exactly width × height. Fails when the image's
// buffer is shorter than its size says, or a side is 0.
Result<RgbImage> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height, ResizeFilter filter);

}  // namespace morvel::scan
