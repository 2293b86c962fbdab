// Brings mono audio at any rate to the 16 kHz that the transcription model
// and the speech detector take. A pure function: each call treats its buffer
// as all there is (the edges count as zeros), so two halves resampled apart
// differ near the seam from the whole resampled at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvel::voice {

inline constexpr uint32_t kModelRate = 16000;

// Above 16 kHz a 33-tap windowed-sinc low-pass (90% of the new Nyquist
// frequency) runs first; then samples are picked by linear interpolation.
// `rate` is at least 1: capture and the WAV reader refuse 0.
std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate);

}  // namespace morvel::voice
