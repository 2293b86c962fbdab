// Colour arithmetic shared by indexing and search: the sRGB to OKLab
// conversion and the twelve colour buckets a photo's colours and a query's
// colour fall into.
//
//   Oklab c = srgb_to_oklab(0x0000ff);       // packed: red in the lowest byte
//   uint8_t bucket = colour_bucket(c);        // 3: red
//
// Everything here is pure single-precision arithmetic and cannot fail.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvel::scan {

// An sRGB colour in one value, red in the lowest byte: R | G << 8 | B << 16.
using PackedRgb = uint32_t;

inline constexpr PackedRgb pack_rgb(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<PackedRgb>(r) | static_cast<PackedRgb>(g) << 8 | static_cast<PackedRgb>(b) << 16;
}
inline constexpr uint8_t red_of(PackedRgb c) { return static_cast<uint8_t>(c & 0xff); }
inline constexpr uint8_t green_of(PackedRgb c) { return static_cast<uint8_t>((c >> 8) & 0xff); }
inline constexpr uint8_t blue_of(PackedRgb c) { return static_cast<uint8_t>((c >> 16) & 0xff); }

// Lightness L (0 black to 1 white) and the two opponent axes a and b.
struct Oklab {
  float l = 0;
  float a = 0;
  float b = 0;
};

Oklab srgb_to_oklab(PackedRgb colour);
// The inverse, each linear channel clamped to 0..1 and each byte rounded
// (halves away from zero).
PackedRgb oklab_to_srgb(const Oklab& colour);

// The buckets, 0 to 11: black, grey, white, red, orange, brown, yellow,
// green, teal, blue, purple, pink. Neutral colours (chroma below 0.035) go by
// lightness alone; very dark ones are black whatever their hue; the rest go
// by hue, a dark and dull red or orange reading as brown.
uint8_t colour_bucket(const Oklab& colour);

inline constexpr int kColourBuckets = 12;

// One of a photo's dominant colours.
struct DominantColour {
  uint8_t bucket = 0;
  Oklab centre;
  float coverage = 0;  // the share of the samples in this colour's cluster, 0 to 1
  PackedRgb rgb = 0;   // the centre's colour
};

// Up to five dominant colours of RGB bytes (three per pixel, red first),
// largest coverage first: at most 8,000 evenly spaced samples in OKLab,
// clustered by k-means from farthest-point seeds (at most 16 rounds), then
// colours closer than 0.055 merged into the larger one. Empty when there is
// no whole pixel.
std::vector<DominantColour> dominant_colours(std::span<const uint8_t> rgb);

}  // namespace morvel::scan
