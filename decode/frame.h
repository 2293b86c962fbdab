// The one operation that needs an image decoder: a photo's path and the
// longest side wanted in, an upright RGB frame (or a failure text) out. The
// request loop takes it as a function, so the loop runs with any decoder and
// with fakes in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morvel::decode {

// No side of a frame is longer than this, whatever a request asks for.
inline constexpr uint32_t kMaxSide = 4096;
// The most pixels a picture may have for it to be decoded at all.
inline constexpr uint64_t kMaxPixels = 400'000'000;

// A decoded photo: width × height pixels of 8-bit R, G, B, rows top to
// bottom, no padding; and the longer side of the photo as stored.
struct DecodedFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t longest = 0;
  std::vector<uint8_t> rgb;
};

// Decodes the photo at `path` (its bytes as they stand) so that the frame's
// longer side is at most `max` (1..kMaxSide). A failure's text is sent to the
// agent as it stands and kept in the index, so it is one fixed message.
using DecodeStep = std::function<Result<DecodedFrame>(std::string_view path, uint32_t max)>;

// The size a photo claims, upright, read without decoding it: what its
// decode will hold at full size before it is scaled. Failures as DecodeStep's.
struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
using SizeStep = std::function<Result<PictureSize>(std::string_view path)>;

}  // namespace morvel::decode
