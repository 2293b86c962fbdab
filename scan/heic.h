// The process-wide HEIC and HEIF decoder. Only the system's image decoder
// reads these formats, and only through the decode helper, so the photo
// analysis has no decoder of its own: start-up installs one, once, after the
// helper proved that it decodes HEIC. Until then (and for good when the
// helper is missing or refuses) HEIC photos are not decoded.
//
//   if (const HeicDecoder* decode = heic_decoder()) auto image = (*decode)(path, 2048, reserve);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/error.h"

namespace morvel::scan {

// A decoded photo: width × height pixels of 8-bit RGB, row by row.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
  // The longest side of the full-size photo when this is a scaled-down
  // rendering of it (the decode helper's answer); absent otherwise.
  std::optional<uint32_t> longest;
};

// Told the size the photo claims (upright) before it is decoded, since the
// decoder holds it whole before scaling it down: reserves that memory and
// gives how many bytes it set aside, which the decoder then keeps within; or
// fails to refuse the decode, whose failure it then is.
using HeicReserve = std::function<Result<uint64_t>(uint32_t width, uint32_t height)>;

// Decodes the photo at the path, scaled so that its longest side is at most
// `max_side` pixels, after `reserve` (when given) has taken the photo's
// claimed size.
using HeicDecoder = std::function<Result<RgbImage>(const std::filesystem::path& path, uint32_t max_side,
                                                   const HeicReserve& reserve)>;

// Installs the decoder. The slot is set once per process: a second
// installation does nothing and gives false. Must run before any thread that
// decodes photos starts.
bool install_heic_decoder(HeicDecoder decoder);

// The installed decoder, or nullptr while none is.
const HeicDecoder* heic_decoder();

}  // namespace morvel::scan
