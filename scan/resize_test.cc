/*
 * Tests resize_rgb on a flat image at many sizes with both filters, on a black-and-white step
 * shrunk tenfold, and on a short buffer and a zero side.
 */
#include "scan/resize.h"

#include <gtest/gtest.h>

namespace morvel::scan {
namespace {

// A w × h image of one colour, three bytes per pixel, row by row.
RgbImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage image{w, h, {}, {}};
  for (uint64_t i = 0; i < static_cast<uint64_t>(w) * h; ++i) image.rgb.insert(image.rgb.end(), {r, g, b});
  return image;
}

// Weights are normalised to sum to 1, so a flat input must come out exactly flat after rounding,
// whether shrunk, stretched or reduced to 1 × 1.
TEST(ResizeTest, AFlatImageStaysFlatAtEverySize) {
  const RgbImage flat = solid(37, 23, 200, 10, 90);
  for (auto filter : {ResizeFilter::Lanczos3, ResizeFilter::Triangle})
    for (auto [w, h] : {std::pair{360u, 1u}, {5u, 5u}, {37u, 7u}, {100u, 60u}, {1u, 1u}}) {
      auto r = resize_rgb(flat, w, h, filter);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->rgb.size(), static_cast<size_t>(w) * h * 3);
      for (size_t i = 0; i < r->rgb.size(); i += 3) {
        ASSERT_EQ(r->rgb[i], 200) << w << "x" << h;
        ASSERT_EQ(r->rgb[i + 1], 10);
        ASSERT_EQ(r->rgb[i + 2], 90);
      }
    }
}

TEST(ResizeTest, EdgesAndOrderSurviveADownscale) {
  // Left half black, right half white; each row the same.
  RgbImage image{400, 300, {}, {}};
  for (uint32_t y = 0; y < 300; ++y)
    for (uint32_t x = 0; x < 400; ++x) {
      const uint8_t v = x < 200 ? 0 : 255;
      image.rgb.insert(image.rgb.end(), {v, v, v});
    }
  // The step at x = 200 lands at x = 20 of 40; columns 0 and 39 lie far from it and must be exact,
  // while 18 and 21 lie near it and need only be close.
  auto r = resize_rgb(image, 40, 30, ResizeFilter::Lanczos3);
  ASSERT_TRUE(r);
  for (uint32_t y = 0; y < 30; ++y) {
    EXPECT_EQ(r->rgb[(y * 40 + 0) * 3], 0);
    EXPECT_EQ(r->rgb[(y * 40 + 39) * 3], 255);
    EXPECT_LT(r->rgb[(y * 40 + 18) * 3], 10);
    EXPECT_GT(r->rgb[(y * 40 + 21) * 3], 245);
  }
}

TEST(ResizeTest, AShortBufferOrAZeroSideIsRefused) {
  // Ten by ten pixels need 300 bytes, and this buffer is one short.
  RgbImage short_buffer{10, 10, std::vector<uint8_t>(299), {}};
  auto r = resize_rgb(short_buffer, 5, 5, ResizeFilter::Lanczos3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the image holds 299 bytes, fewer than its 10x10 pixels");
  EXPECT_FALSE(resize_rgb(solid(4, 4, 1, 2, 3), 0, 4, ResizeFilter::Triangle));
}

}  // namespace
}  // namespace morvel::scan
