/*
 * Synthesises sine tones sample by sample with a linear rise and fall envelope, and joins two of
 * them into the chime.
 */
#include "speak/tone.h"

#include <algorithm>
#include <cmath>

namespace morvel::speak {

std::vector<float> make_tone(uint32_t rate, float duration, float frequency, uint64_t start, uint64_t end) {
  std::vector<float> samples;
  if (end <= start) return samples;
  samples.reserve(end - start);
  const float radians_per_second = frequency * 6.2831855f;
  for (uint64_t i = start; i < end; ++i) {
    // Time comes from the absolute index, so a range continues the same wave and envelope.
    const float t = static_cast<float>(i) / static_cast<float>(rate);
    const float wave = std::sin(t * radians_per_second);
    const float rise = std::min(t / 0.02f, 1.0f);
    // For duration 0.28 at t = 0.22, fall is 0.06 / 0.12 = 0.5.
    const float fall = std::clamp((duration - t) / 0.12f, 0.0f, 1.0f);
    samples.push_back(wave * (rise * fall * 0.2f));
  }
  return samples;
}

std::vector<float> chime() {
  // 6720 = 0.28 × 24000 and 10080 = 0.42 × 24000, so each tone is made whole.
  std::vector<float> samples = make_tone(24000, 0.28f, 660.0f, 0, 6720);
  const std::vector<float> second = make_tone(24000, 0.42f, 990.0f, 0, 10080);
  samples.insert(samples.end(), second.begin(), second.end());
  return samples;
}

}  // namespace morvel::speak
