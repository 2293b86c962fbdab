#include "scan/colour.h"

#include <cmath>

namespace morvel::scan {
namespace {

float linear_channel(uint8_t byte) {
  float v = static_cast<float>(byte) / 255.0f;
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

Oklab srgb_to_oklab(PackedRgb colour) {
  float r = linear_channel(red_of(colour));
  float g = linear_channel(green_of(colour));
  float b = linear_channel(blue_of(colour));

  float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
  float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
  float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
  l = std::cbrt(l);
  m = std::cbrt(m);
  s = std::cbrt(s);

  return Oklab{
      0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
      1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
      0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s,
  };
}

uint8_t colour_bucket(const Oklab& c) {
  float chroma = std::sqrt(c.a * c.a + c.b * c.b);
  if (chroma < 0.035f) {
    if (c.l < 0.28f) return 0;
    if (c.l > 0.85f) return 2;
    return 1;
  }
  if (c.l < 0.16f) return 0;

  float hue = std::atan2(c.b, c.a) * 57.29578f;
  if (hue < 0) hue += 360.0f;

  uint8_t bucket;
  if (hue < 40.0f) bucket = 3;
  else if (hue < 90.0f) bucket = 4;
  else if (hue < 125.0f) bucket = 6;
  else if (hue < 175.0f) bucket = 7;
  else if (hue < 230.0f) bucket = 8;
  else if (hue < 290.0f) bucket = 9;
  else if (hue < 325.0f) bucket = 10;
  else if (hue < 350.0f) bucket = 11;
  else bucket = 3;

  // Dark, dull reds and oranges are what people call brown.
  if ((bucket == 3 || bucket == 4) && c.l < 0.55f && chroma < 0.14f) return 5;
  return bucket;
}

}  // namespace morvel::scan
