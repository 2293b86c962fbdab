#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scan/colour.h"
#include "scan/colour_words.h"

namespace morvel::scan {
namespace {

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
      ++words;
    }
  }
  EXPECT_EQ(words, 54);
}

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
