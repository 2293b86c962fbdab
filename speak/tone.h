// The chime of the speaker test: a lower tone, then a higher one.
#pragma once

#include <cstdint>
#include <vector>

namespace morvel::speak {

// Samples `start` (included) to `end` (excluded) of one tone of `duration`
// seconds at `frequency` Hz, peak 0.2, rising over its first 20 ms and
// falling over its last 120 ms; the tone's time axis starts at index 0
// whatever the range. Nothing when `end` is not above `start`.
std::vector<float> make_tone(uint32_t rate, float duration, float frequency, uint64_t start, uint64_t end);

// The whole chime at 24000 Hz: 660 Hz for 0.28 s, then 990 Hz for 0.42 s.
std::vector<float> chime();

}  // namespace morvel::speak
