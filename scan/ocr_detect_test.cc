#include "scan/ocr_detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace morvel::scan {
namespace {

TEST(DetectorInput, SidesBecomeMultiplesOf32WithinTheCap) {
  struct Case {
    uint32_t width, height;
    DetectorSize expected;
  };
  const Case cases[] = {
      {2000, 1000, {960, 480}},  // scaled to 960 on the longer side
      {959, 100, {960, 96}},     // within the cap: only rounded
      {10, 10, {32, 32}},        // never below 32
      {48, 80, {64, 96}},        // 1.5 and 2.5 round away from zero
      {1600, 1200, {960, 736}},  // 720 / 32 = 22.5 → 23
      {100000, 1, {960, 32}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detector_input_size(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(DetectorInput, PlanesAreRgbNormalisedByTheImageNetStatistics) {
  RgbImage photo{40, 20, {}, {}};
  for (uint32_t i = 0; i < 40 * 20; ++i) photo.rgb.insert(photo.rgb.end(), {255, 128, 0});
  const DetectorSize size = detector_input_size(photo.width, photo.height);
  ASSERT_EQ(size, (DetectorSize{32, 32}));
  auto x = detector_input(photo, size);
  ASSERT_TRUE(x) << x.error().text();
  ASSERT_EQ(x->size(), 3u * 32 * 32);
  const float expected[3] = {(1.0f - 0.485f) / 0.229f, (128 / 255.0f - 0.456f) / 0.224f, (0 - 0.406f) / 0.225f};
  for (size_t plane = 0; plane < 3; ++plane)
    for (size_t i : {size_t{0}, size_t{32 * 32 - 1}})
      EXPECT_NEAR((*x)[plane * 32 * 32 + i], expected[plane], 1e-4) << "plane " << plane;
}

// A map of the given size, 0 everywhere except the filled rectangles.
struct Fill {
  uint32_t x, y, w, h;
  float p;
};
std::vector<float> map_of(DetectorSize size, std::initializer_list<Fill> fills) {
  std::vector<float> map(size_t{size.width} * size.height, 0.0f);
  for (const Fill& f : fills)
    for (uint32_t y = f.y; y < f.y + f.h; ++y)
      for (uint32_t x = f.x; x < f.x + f.w; ++x) map[size_t{y} * size.width + x] = f.p;
  return map;
}

TEST(TextRegions, ComponentsAreKeptByTheirMeanAndGrownByTheUnclipDistance) {
  const DetectorSize size{64, 32};
  struct Case {
    const char* what;
    std::vector<float> map;
    std::vector<TextRegion> expected;
  };
  const Case cases[] = {
      // 20 × 10: d = round(200 · 1.5 / 60) = 5, clamped at the top.
      {"a sure block", map_of(size, {{10, 5, 20, 10, 0.9f}}), {{5, 0, 30, 20}}},
      {"a block below the mean", map_of(size, {{10, 5, 20, 10, 0.55f}}), {}},
      // Half at 0.9 and half at 0.35: mean 0.625, one component.
      {"a mixed block kept by its mean", map_of(size, {{10, 5, 10, 10, 0.9f}, {20, 5, 10, 10, 0.35f}}),
       {{5, 0, 30, 20}}},
      {"a mixed block dropped by its mean", map_of(size, {{10, 5, 10, 10, 0.8f}, {20, 5, 10, 10, 0.35f}}), {}},
      // Touching only at a corner: two components.
      {"diagonal neighbours", map_of(size, {{0, 0, 1, 1, 1.0f}, {1, 1, 1, 1, 1.0f}}), {}},
      // A column at the right edge: d = 1 gives 2 pixels inside the photo.
      {"a 2-pixel-wide region", map_of(size, {{63, 10, 1, 10, 1.0f}}), {}},
      {"a 3-pixel-wide region", map_of(size, {{62, 10, 1, 10, 1.0f}}), {{61, 9, 3, 12}}},
      // Below 0.3 nothing starts or joins a region.
      {"a faint block", map_of(size, {{10, 5, 20, 10, 0.29f}}), {}},
      // Scan order: by each component's first pixel, row by row.
      {"two blocks", map_of(size, {{40, 20, 10, 6, 1.0f}, {5, 2, 10, 6, 1.0f}}), {{2, 0, 16, 11}, {37, 17, 16, 12}}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_text_regions(c.map, size, 64, 32), c.expected) << c.what;
}

TEST(TextRegions, BoxesAreTakenBackToThePhoto) {
  // 1920 × 960 is detected at 960 × 480: every map pixel is 2 photo pixels.
  const DetectorSize size = detector_input_size(1920, 960);
  ASSERT_EQ(size, (DetectorSize{960, 480}));
  const auto map = map_of(size, {{100, 10, 50, 20, 0.7f}});
  // 100 × 40 at (200, 20); d = round(4000 · 1.5 / 280) = 21.
  EXPECT_EQ(find_text_regions(map, size, 1920, 960), (std::vector<TextRegion>{{179, 0, 142, 81}}));
}

TEST(TextRegions, AMapOfNothingButTextIsOneRegionWithoutOverflowingTheStack) {
  const DetectorSize size{960, 960};
  const std::vector<float> map(size_t{960} * 960, 1.0f);
  EXPECT_EQ(find_text_regions(map, size, 4000, 4000), (std::vector<TextRegion>{{0, 0, 4000, 4000}}));
  // A map shorter than its size says is read as holding nothing.
  EXPECT_TRUE(find_text_regions(std::span(map).first(100), size, 960, 960).empty());
}

TEST(TextRegions, TheTwentyFourLargestAreReadLargestFirst) {
  // 30 regions of areas 1..30 (× 10), in a scrambled order, and two of
  // equal area that must keep their order.
  std::vector<TextRegion> regions;
  for (uint32_t i = 0; i < 30; ++i) {
    const uint32_t area_rank = (i * 7) % 30 + 1;
    regions.push_back({i, 0, area_rank * 10, 1});
  }
  regions.push_back({100, 0, 150, 2});  // area 300, equal to the largest, after it
  const auto read = regions_to_read(regions);
  ASSERT_EQ(read.size(), kMostRegions);
  EXPECT_EQ(read[0].width * read[0].height, 300u);
  EXPECT_EQ(read[0].height, 1u) << "equal areas keep their order";
  EXPECT_EQ(read[1], (TextRegion{100, 0, 150, 2}));
  for (size_t i = 1; i < read.size(); ++i)
    EXPECT_GE(read[i - 1].width * read[i - 1].height, read[i].width * read[i].height);
  EXPECT_EQ(read.back().width * read.back().height, 80u);  // 300, 300, 290 … 80
}

}  // namespace
}  // namespace morvel::scan
