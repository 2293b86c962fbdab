/*
 * Tests the OKLab conversions against known values, the bucket limits, the colour words and their
 * buckets, and clamping of out-of-gamut colours. It also runs dominant_colours on synthetic images
 * built pixel by pixel. The image helper lays out one base colour, with chosen pixel indices in
 * another. The local distance helper measures OKLab distance between packed colours, so tests can
 * pick pairs just inside and just outside the merge distance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <string>

#include "scan/colour.h"
#include "scan/colour_words.h"

namespace morvel::scan {
namespace {

// Builds OKLab from lightness, chroma and hue in degrees; 57.29578 is 180/π.
Oklab from_lch(float l, float chroma, float hue_degrees) {
  float h = hue_degrees / 57.29578f;
  return Oklab{l, chroma * std::cos(h), chroma * std::sin(h)};
}

TEST(Colour, OklabOfReferenceColours) {
  Oklab white = srgb_to_oklab(pack_rgb(255, 255, 255));
  EXPECT_NEAR(white.l, 1.0f, 1e-3);
  EXPECT_NEAR(white.a, 0.0f, 1e-3);
  EXPECT_NEAR(white.b, 0.0f, 1e-3);
  Oklab red = srgb_to_oklab(pack_rgb(255, 0, 0));
  EXPECT_NEAR(red.l, 0.6280f, 1e-3);
  EXPECT_NEAR(red.a, 0.2249f, 1e-3);
  EXPECT_NEAR(red.b, 0.1258f, 1e-3);
  // The packed form keeps red in the lowest byte.
  Oklab blue = srgb_to_oklab(0xff0000);
  EXPECT_NEAR(blue.l, 0.4520f, 1e-3);
  EXPECT_NEAR(blue.b, -0.3115f, 1e-3);
}

// Each case sits on one side of a limit. {0.9, 0.02, 0.02} has chroma about 0.028, below 0.035, so
// it is white by lightness. Hue 355 wraps to red, which reads as brown at lightness 0.5 and chroma
// 0.1.
TEST(Colour, BucketEdges) {
  struct Case {
    Oklab colour;
    int bucket;
  } cases[] = {
      {from_lch(0.9f, 0.03f, 10), 2},    // neutral and light
      {from_lch(0.85f, 0.03f, 10), 1},   // exactly 0.85 is not above it
      {from_lch(0.27f, 0.0f, 0), 0},     // neutral and dark
      {{0.9f, 0.02f, 0.02f}, 2},
      {{0.5f, 0.0f, 0.03f}, 1},
      {from_lch(0.1f, 0.2f, 140), 0},    // too dark for any hue
      {from_lch(0.5f, 0.1f, 60), 5},     // a dark dull orange is brown
      {from_lch(0.6f, 0.1f, 60), 4},     // lighter, the same hue stays orange
      {from_lch(0.5f, 0.15f, 60), 4},    // vivid enough to stay orange
      {from_lch(0.5f, 0.1f, 355), 5},    // hue past 350 counts with red
      {from_lch(0.7f, 0.1f, 355), 3},
      {from_lch(0.7f, 0.1f, 100), 6},
      {from_lch(0.7f, 0.1f, 150), 7},
      {from_lch(0.7f, 0.1f, 200), 8},
      {from_lch(0.7f, 0.1f, 260), 9},
      {from_lch(0.7f, 0.1f, 300), 10},
      {from_lch(0.7f, 0.1f, 330), 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colour_bucket(c.colour), c.bucket) << c.colour.l << " " << c.colour.a << " " << c.colour.b;
  }
}

// Every table word lands in the bucket its colour belongs to.
TEST(Colour, TableWordsFallInTheirBuckets) {
  // Each word's rgb from colour_from_word must land in the listed bucket and survive conversion to
  // OKLab and back byte for byte; the final count fixes the list at 54 words.
  const std::pair<int, std::vector<std::string>> buckets[] = {
      {0, {"black"}},
      {1, {"charcoal", "slate", "grey", "gray", "silver"}},
      {2, {"white", "ivory", "beige", "lavender"}},
      {3, {"rust", "maroon", "burgundy", "crimson", "scarlet", "red", "salmon", "rose", "pink"}},
      {4, {"tan", "khaki", "bronze", "copper", "coral", "peach", "apricot", "orange", "amber"}},
      {5, {"brown", "chocolate", "sepia"}},
      {6, {"cream", "gold", "yellow", "lemon", "olive"}},
      {7, {"lime", "green", "emerald", "mint"}},
      {8, {"teal", "turquoise", "cyan", "aqua"}},
      {9, {"azure", "blue", "navy"}},
      {10, {"indigo"}},
      {11, {"violet", "purple", "magenta", "fuchsia", "lilac", "plum"}},
  };
  int words = 0;
  for (const auto& [bucket, names] : buckets) {
    for (const std::string& name : names) {
      auto found = colour_from_word(name);
      ASSERT_TRUE(found) << name;
      EXPECT_EQ(colour_bucket(srgb_to_oklab(found->rgb)), bucket) << name;
      EXPECT_EQ(oklab_to_srgb(srgb_to_oklab(found->rgb)), found->rgb) << name << " survives the round trip";
      ++words;
    }
  }
  EXPECT_EQ(words, 54);
}

// L 1 with no a or b is white, and L above 1 clamps to white. {0.5, 0.4, 0} gives negative linear
// green, clamped to byte 0.
TEST(Colour, OklabToSrgbClampsOutOfGamutColours) {
  EXPECT_EQ(oklab_to_srgb({1.0f, 0.0f, 0.0f}), pack_rgb(255, 255, 255));
  EXPECT_EQ(oklab_to_srgb({0.0f, 0.0f, 0.0f}), pack_rgb(0, 0, 0));
  EXPECT_EQ(oklab_to_srgb({2.0f, 0.5f, -0.5f}), pack_rgb(255, 255, 255)) << "above 1 clamps to 1";
  const PackedRgb magenta_red = oklab_to_srgb({0.5f, 0.4f, 0.0f});  // green below 0 in linear light
  EXPECT_EQ(green_of(magenta_red), 0);
  EXPECT_GT(red_of(magenta_red), 200);
}

// An image of `n` pixels of one colour, with the pixels at `others` in another.
std::vector<uint8_t> image(size_t n, PackedRgb base, PackedRgb other = 0, std::vector<size_t> others = {}) {
  std::vector<uint8_t> rgb;
  rgb.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const PackedRgb c = std::find(others.begin(), others.end(), i) != others.end() ? other : base;
    rgb.insert(rgb.end(), {red_of(c), green_of(c), blue_of(c)});
  }
  return rgb;
}

// The same Euclidean OKLab distance the clustering uses, applied to packed colours.
float distance(PackedRgb x, PackedRgb y) {
  const Oklab p = srgb_to_oklab(x), q = srgb_to_oklab(y);
  return std::sqrt((p.l - q.l) * (p.l - q.l) + (p.a - q.a) * (p.a - q.a) + (p.b - q.b) * (p.b - q.b));
}

// All 500 samples fall in one cluster whose centre is a sample, so rgb round-trips to teal
// exactly. Two bytes hold no pixel, and four hold one.
TEST(DominantColours, OneColourIsOneColourCoveringAll) {
  const PackedRgb teal = pack_rgb(0, 128, 128);
  auto colours = dominant_colours(image(500, teal));
  ASSERT_EQ(colours.size(), 1u);
  EXPECT_EQ(colours[0].coverage, 1.0f);
  EXPECT_EQ(colours[0].rgb, teal);
  EXPECT_EQ(colours[0].bucket, 8);
  EXPECT_TRUE(dominant_colours(std::vector<uint8_t>{1, 2}).empty());
  EXPECT_EQ(dominant_colours(std::vector<uint8_t>{255, 0, 0, 9}).size(), 1u) << "a trailing partial pixel is ignored";
}

TEST(DominantColours, AtMostEightThousandEvenlySpacedSamples) {
  const PackedRgb red = pack_rgb(255, 0, 0), blue = pack_rgb(0, 0, 255);
  // 8,000 pixels are sampled one by one; 8,001 every second (4,001 samples,
  // the last pixel among them).
  auto every = dominant_colours(image(8000, red, blue, {7999}));
  ASSERT_EQ(every.size(), 2u);
  EXPECT_FLOAT_EQ(every[1].coverage, 1.0f / 8000);
  // Pixel 8,000 is sampled and pixel 7,999 skipped, so one blue sample in 4,001.
  auto second = dominant_colours(image(8001, red, blue, {8000, 7999}));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_FLOAT_EQ(second[1].coverage, 1.0f / 4001);
  EXPECT_EQ(second[0].rgb, red) << "the larger colour first";
}

TEST(DominantColours, CloseColoursMergeIntoTheLargerOne) {
  // Two greys 0.05 apart in OKLab, and two 0.06 apart.
  auto grey_pair = [](float lo, float hi) {
    for (int a = 60; a < 250; ++a)
      for (int b = a + 1; b < 256; ++b) {
        const float d = distance(pack_rgb(a, a, a), pack_rgb(b, b, b));
        if (d > lo && d < hi) return std::pair{pack_rgb(a, a, a), pack_rgb(b, b, b)};
      }
    return std::pair<PackedRgb, PackedRgb>{};
  };
  const auto [near_a, near_b] = grey_pair(0.049f, 0.051f);
  const auto [far_a, far_b] = grey_pair(0.059f, 0.061f);
  // Pixels 0 to 399, 400 of the 1,000, take the second grey.
  std::vector<size_t> forty;
  for (size_t i = 0; i < 400; ++i) forty.push_back(i);
  // 0.05 apart is under the 0.055 merge distance, so the 0.4 share folds into the 0.6 one; 0.06
  // apart stays as two colours.
  auto merged = dominant_colours(image(1000, near_a, near_b, forty));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FLOAT_EQ(merged[0].coverage, 1.0f);
  EXPECT_EQ(merged[0].rgb, near_a) << "the larger keeps its own colour";
  auto apart = dominant_colours(image(1000, far_a, far_b, forty));
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_FLOAT_EQ(apart[0].coverage, 0.6f);
  EXPECT_FLOAT_EQ(apart[1].coverage, 0.4f);
}

// Seven colours with 100, 110, …, 160 pixels, 910 in all. Only five seeds are chosen, so at most
// five clusters remain, and coverage must not rise down the list.
TEST(DominantColours, ManyColoursGiveFiveLargestFirst) {
  std::vector<uint8_t> rgb;
  const PackedRgb palette[] = {pack_rgb(255, 0, 0), pack_rgb(0, 255, 0), pack_rgb(0, 0, 255), pack_rgb(255, 255, 0),
                               pack_rgb(255, 255, 255), pack_rgb(0, 0, 0), pack_rgb(255, 0, 255)};
  for (size_t c = 0; c < 7; ++c)
    for (size_t i = 0; i < 100 + 10 * c; ++i) rgb.insert(rgb.end(), {red_of(palette[c]), green_of(palette[c]), blue_of(palette[c])});
  auto colours = dominant_colours(rgb);
  ASSERT_EQ(colours.size(), 5u);
  for (size_t i = 1; i < colours.size(); ++i) EXPECT_GE(colours[i - 1].coverage, colours[i].coverage);
}

// Cases expect case and surrounding spaces to be ignored and the endings "ish", "y" and "s"
// removed; "golden" and the bare endings are not colours.
TEST(ColourWords, FormsOfAWord) {
  struct Case {
    const char* text;
    const char* word;  // nullptr: not a colour
  } cases[] = {
      {"  Reddish ", "red"}, {"blueish", "blue"}, {"bluey", "blue"},   {"greys", "grey"},
      {"teals", "teal"},     {"magentas", "magenta"}, {"pinkish", "pink"}, {" Teal ", "teal"},
      {"golden", nullptr},   {"", nullptr},       {"ish", nullptr},    {"s", nullptr},
  };
  for (const Case& c : cases) {
    auto found = colour_from_word(c.text);
    if (!c.word) {
      EXPECT_FALSE(found) << c.text;
      continue;
    }
    ASSERT_TRUE(found) << c.text;
    EXPECT_EQ(found->word, c.word) << c.text;
  }
  EXPECT_EQ(colour_from_word("Teal")->rgb, pack_rgb(0, 128, 128));
}

}  // namespace
}  // namespace morvel::scan
