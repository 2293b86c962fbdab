// Brings a decoded frame into sRGB, the colour space every later step of the
// agent (colour words, embeddings, thumbnails) assumes. A frame whose file
// describes no colour, or describes plain sRGB or BT.709 primaries, is left
// as it is.
//
//   ColourDescription d{.icc = profile_bytes};
//   to_srgb(frame.rgb, d);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvel::decode {

// An nclx colour description (codes of ITU-T H.273) with the chromaticities
// of its primaries and white point.
struct NclxColour {
  uint16_t primaries = 2;  // 1: BT.709 (as sRGB), 2: unspecified
  uint16_t transfer = 2;
  double red_x = 0, red_y = 0, green_x = 0, green_y = 0, blue_x = 0, blue_y = 0, white_x = 0, white_y = 0;
};

// What a file says about the colour of its pixels. An ICC profile wins over
// an nclx description when a file has both.
struct ColourDescription {
  std::vector<uint8_t> icc;
  std::optional<NclxColour> nclx;
};

// Converts 8-bit RGB pixels in place from the described colour space to
// sRGB. A profile that cannot be read, or is not an RGB profile, leaves the
// pixels as they are: the photo stays readable in its own colours.
void to_srgb(std::span<uint8_t> rgb, const ColourDescription& colour);

}  // namespace morvel::decode
