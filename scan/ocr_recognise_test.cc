/*
 * Checks how the recogniser's input is sized and cut, and how read_line decodes, trims and applies
 * its confidence bar, all through table-driven cases.
 */
#include "scan/ocr_recognise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvel::scan {
namespace {

TEST(RecogniserInput, WidthFollowsTheAspectRatioUntilTheClamp) {
  struct Case {
    uint32_t width, height, expected;
  };
  // {1, 3, 24}: ⌈48 / 3⌉ = 16 is raised to the narrowest width, 24. {4'000'000'000, 1} needs
  // 64-bit arithmetic before it is clamped to 640.
  const Case cases[] = {
      {100, 48, 100}, {101, 48, 101}, {100, 96, 50},  {1, 3, 24},       {10, 48, 24},
      {49, 47, 51},   // ⌈48 · 49 / 47⌉ = ⌈50.04⌉
      {2000, 48, 640}, {4'000'000'000u, 1, 640},  // no overflow on the way
  };
  for (const Case& c : cases)
    EXPECT_EQ(recogniser_input_width(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(RecogniserInput, TheCutIsClampedToThePhotoAndScaledToMinusOneToOne) {
  // Left half black, right half white.
  RgbImage photo{100, 50, {}, {}};
  for (uint32_t y = 0; y < 50; ++y)
    for (uint32_t x = 0; x < 100; ++x) photo.rgb.insert(photo.rgb.end(), 3, x < 50 ? 0 : 255);

  auto black = recogniser_input(photo, {0, 0, 40, 48});
  ASSERT_TRUE(black && *black);
  EXPECT_EQ((*black)->width, 40u);
  ASSERT_EQ((*black)->planes.size(), 3u * 48 * 40);
  EXPECT_FLOAT_EQ((*black)->planes.front(), -1.0f);
  EXPECT_FLOAT_EQ((*black)->planes.back(), -1.0f);

  // A region reaching past the photo is cut at its edge: 40 × 20 of white.
  auto white = recogniser_input(photo, {60, 30, 500, 500});
  ASSERT_TRUE(white && *white);
  // The cut is 40 × 20 (x from 60 to 100, y from 30 to 50), so the width is ⌈48 · 40 / 20⌉ = 96.
  EXPECT_EQ((*white)->width, 96u);
  // This is the last value of the B plane, the bottom-right pixel, which is white.
  EXPECT_FLOAT_EQ((*white)->planes[3 * 48 * 96 - 1], 1.0f);

  // Zero width, zero height, and corners on the right and bottom edges, which clamp to a zero
  // side.
  for (TextRegion empty : {TextRegion{0, 0, 0, 10}, TextRegion{0, 0, 10, 0}, TextRegion{100, 0, 10, 10},
                           TextRegion{0, 50, 10, 10}}) {
    auto none = recogniser_input(photo, empty);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << empty.x << "," << empty.y << " " << empty.width << "x" << empty.height;
  }
}

// Class 0 is the blank, 3 is a space for the trimming cases, and 4 is a letter that takes two
// bytes in UTF-8.
const std::vector<std::string> kClasses = {"", "a", "b", " ", "é"};
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// One step per entry: the chosen class at `p`, the others at `rest`.
struct Step {
  size_t chosen;
  float p;
  float rest = 0.01f;
};
// Lays the steps out row by row, with kClasses.size() values per step, the order read_line reads
// them in.
std::vector<float> probabilities(const std::vector<Step>& steps) {
  std::vector<float> values;
  for (const Step& s : steps)
    for (size_t c = 0; c < kClasses.size(); ++c) values.push_back(c == s.chosen ? s.p : s.rest);
  return values;
}

TEST(ReadLine, GreedyDecodingTrimmingAndTheConfidenceBar) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<std::string> text;
    float confidence = 0;
  };
  // In the first case, classes 1,1,0,1,2,2 emit a, skip the repeated a, break on the blank, emit a
  // and then b, and skip the repeated b. That gives "aab" with a mean of 0.9, 0.7 and 0.8.
  const Case cases[] = {
      {"repeats collapse, blanks separate", {{1, 0.9f}, {1, 0.5f}, {0, 0.9f}, {1, 0.7f}, {2, 0.8f}, {2, 0.2f}},
       "aab", (0.9f + 0.7f + 0.8f) / 3},
      {"an all-space line", {{3, 0.9f}, {0, 0.9f}, {3, 0.9f}}, std::nullopt},
      {"spaces trimmed, their probabilities counted", {{3, 0.6f}, {1, 0.9f}, {2, 0.8f}, {3, 0.3f}}, "ab",
       (0.6f + 0.9f + 0.8f + 0.3f) / 4},
      {"inner spaces kept", {{1, 0.9f}, {3, 0.9f}, {4, 0.9f}}, "a é", 0.9f},
      {"a mean of 0.49", {{1, 0.49f}, {2, 0.49f}}, std::nullopt},
      {"a mean of exactly 0.5", {{1, 0.5f}, {2, 0.5f}}, "ab", 0.5f},
      {"only blanks", {{0, 0.9f}, {0, 0.9f}}, std::nullopt},
      {"no steps", {}, std::nullopt},
      // Equal maxima: the first class wins, here the blank.
      {"a tie", {{1, 0.9f}, {0, 0.5f, 0.5f}, {1, 0.8f}}, "aa", 0.85f},
      // No value above the lowest finite float: the step is a blank.
      {"a step of nothing", {{1, 0.9f}, {1, kNegInf, kNegInf}, {1, 0.7f}}, "aa", 0.8f},
  };
  for (const Case& c : cases) {
    const std::vector<float> values = probabilities(c.steps);
    const auto line = read_line(values, c.steps.size(), kClasses);
    ASSERT_EQ(line.has_value(), c.text.has_value()) << c.what;
    if (!line) continue;
    EXPECT_EQ(line->text, *c.text) << c.what;
    EXPECT_NEAR(line->confidence, c.confidence, 1e-6) << c.what;
  }
}

TEST(ReadLine, NotANumberNeverWinsAStep) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN compares false against everything, so in this single step the 0.6 of class 1 is the only
  // value that can win.
  const std::vector<float> values = {nan, 0.6f, nan, nan, nan};
  const auto line = read_line(values, 1, kClasses);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "a");
  EXPECT_FLOAT_EQ(line->confidence, 0.6f);
}

}  // namespace
}  // namespace morvel::scan
