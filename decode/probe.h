// The start-up probe: whether this machine really decodes HEIC. The agent
// reads HEIC and HEIF photos through this helper only when the answer is yes,
// so the answer comes from decoding a small HEIC, not from a fixed reply.
//
//   write(probe_line(heic_decodes()));   // {"heic":true}\n
#pragma once

#include <array>
#include <cstdint>

namespace morvel::decode {

// A small HEIC built into the program, and the colour all its pixels hold.
extern const std::array<uint8_t, 516> kProbeHeic;
inline constexpr std::array<uint8_t, 3> kProbeColour = {90, 160, 220};

// True when libheif has an HEVC decoder and the built-in HEIC decodes to its
// size and, within lossy coding's error, its colour.
bool heic_decodes();

}  // namespace morvel::decode
