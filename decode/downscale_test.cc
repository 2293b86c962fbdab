// The area-averaging downscaler: the frame size it picks and the averages it
// makes, on pictures small enough to work out by hand.
#include "decode/downscale.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace morvel::decode {
namespace {

TEST(ScaledSizeTest, TheLongerSideBecomesMaxAndNothingIsEnlarged) {
  struct Case {
    uint32_t width, height, max;
    FrameSize expected;
  };
  const std::vector<Case> cases = {
      {4032, 3024, 2048, {2048, 1536}},
      {3024, 4032, 2048, {1536, 2048}},
      {5000, 40, 4096, {4096, 33}},   // 32.77 rounds up
      {5000, 40, 1, {1, 1}},          // the shorter side stays at least 1
      {1, 10000, 100, {1, 100}},
      {100, 50, 4096, {100, 50}},     // smaller than max: as it is
      {2048, 2048, 2048, {2048, 2048}},
      {3, 2, 2, {2, 1}},              // 1.33 rounds down
  };
  for (const auto& c : cases)
    EXPECT_EQ(scaled_size(c.width, c.height, c.max), c.expected) << c.width << "x" << c.height << " max " << c.max;
}

// A picture from one value per pixel, the same in R, G and B.
std::vector<uint8_t> grey(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> rgb;
  for (uint8_t v : values) rgb.insert(rgb.end(), {v, v, v});
  return rgb;
}

TEST(AreaDownscaleTest, EachPixelIsTheMeanOfTheAreaItCovers) {
  struct Case {
    const char* what;
    uint32_t width, height;
    std::vector<uint8_t> picture;
    FrameSize out;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      // Two blocks of 2 × 2.
      {"halved", 4, 2, {0, 100, 200, 250, 40, 60, 0, 50}, {2, 1}, {50, 125}},
      // Three pixels into two: the middle one is shared half and half,
      // (2·0 + 90) / 3 and (90 + 2·180) / 3.
      {"three into two", 3, 1, {0, 90, 180}, {2, 1}, {30, 150}},
      // The same down a column.
      {"three into two, down", 1, 3, {0, 90, 180}, {1, 2}, {30, 150}},
      // Everything into one pixel; 127.5 rounds up.
      {"to one pixel", 2, 2, {0, 255, 255, 0}, {1, 1}, {128}},
  };
  for (const auto& c : cases) {
    const auto rgb = grey(c.picture);
    EXPECT_EQ(area_downscale(rgb.data(), std::size_t{c.width} * 3, 3, c.width, c.height, c.out), grey(c.expected))
        << c.what;
  }
}

TEST(AreaDownscaleTest, ChannelsStayApartAndAFourthByteAndRowPaddingAreSkipped) {
  // 3 × 2 RGBA pixels in rows padded to 16 bytes, into 2 × 1.
  const uint8_t pad = 0xEE;
  std::vector<uint8_t> rows = {
      30, 0, 255, 9, 60, 0, 255, 9, 90, 0, 255, 9, pad, pad, pad, pad,
      30, 255, 0, 9, 60, 255, 0, 9, 90, 255, 0, 9, pad, pad, pad, pad,
  };
  const auto frame = area_downscale(rows.data(), 16, 4, 3, 2, {2, 1});
  // R: (2·30 + 60) / 3 = 40 and (60 + 2·90) / 3 = 80; G and B are each half 255.
  EXPECT_EQ(frame, (std::vector<uint8_t>{40, 128, 128, 80, 128, 128}));
}

TEST(AreaDownscaleTest, AFlatPictureStaysFlatAtAnyRatio) {
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{7, 5}, {1000, 3}, {3, 1000}, {257, 131}};
  for (auto [w, h] : sizes) {
    std::vector<uint8_t> rgba;
    for (uint32_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {17, 130, 254, 0});
    for (uint32_t max : {1u, 2u, 3u, 64u, 100u}) {
      const FrameSize out = scaled_size(w, h, max);
      const auto frame = area_downscale(rgba.data(), std::size_t{w} * 4, 4, w, h, out);
      ASSERT_EQ(frame.size(), std::size_t{out.width} * out.height * 3);
      for (std::size_t i = 0; i < frame.size(); i += 3)
        ASSERT_EQ((std::vector<uint8_t>{frame[i], frame[i + 1], frame[i + 2]}), (std::vector<uint8_t>{17, 130, 254}))
            << w << "x" << h << " to " << out.width << "x" << out.height << " at byte " << i;
    }
  }
}

// Of source pixel i (of n) and target pixel j (of m) along one axis, the share
// of the target pixel the source pixel covers, worked out on the unit line.
double overlap(uint32_t i, uint32_t n, uint32_t j, uint32_t m) {
  const double lo = std::max(double(i) / n, double(j) / m), hi = std::min(double(i + 1) / n, double(j + 1) / m);
  return hi > lo ? (hi - lo) * m : 0.0;
}

TEST(AreaDownscaleTest, MatchesTheAreaIntegralOnNoise) {
  std::mt19937 rng(7);
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{37, 23}, {23, 37}, {101, 7}, {64, 64}};
  for (auto [w, h] : sizes) {
    std::vector<uint8_t> rgb(std::size_t{w} * h * 3);
    for (auto& b : rgb) b = uint8_t(rng());
    for (uint32_t max : {1u, 5u, 16u, 36u}) {
      const FrameSize out = scaled_size(w, h, max);
      const auto frame = area_downscale(rgb.data(), std::size_t{w} * 3, 3, w, h, out);
      for (uint32_t ty = 0; ty < out.height; ++ty)
        for (uint32_t tx = 0; tx < out.width; ++tx)
          for (int c = 0; c < 3; ++c) {
            double sum = 0;
            for (uint32_t y = 0; y < h; ++y)
              for (uint32_t x = 0; x < w; ++x)
                sum += rgb[(std::size_t{y} * w + x) * 3 + c] * overlap(x, w, tx, out.width) * overlap(y, h, ty, out.height);
            const int got = frame[(std::size_t{ty} * out.width + tx) * 3 + c];
            ASSERT_NEAR(got, sum, 0.51) << w << "x" << h << " to " << out.width << "x" << out.height << " at " << tx
                                        << "," << ty;
          }
    }
  }
}

}  // namespace
}  // namespace morvel::decode
