/*
 * Converts float speech samples for output: linear resampling from 24 kHz to a device rate, and
 * saturating conversion to device sample types and to reported 16-bit PCM.
 */
#include "speak/samples.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvel::speak {
namespace {

// x * scale truncated toward zero, held within the type's range; NaN gives 0.
template <typename T>
T scaled_integer(float x, double scale) {
  if (std::isnan(x)) return 0;
  const double v = std::trunc(static_cast<double>(x) * scale);
  // Clamping in double before the cast matters: 1.0 * 2^31 is 2147483648, one past the int32_t
  // maximum, and is held at 2147483647.
  return static_cast<T>(std::clamp<double>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

}  // namespace

int16_t pcm16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

std::vector<float> to_device_rate(std::span<const float> x, uint32_t rate) {
  if (x.empty() || rate == kSpeechRate) return {x.begin(), x.end()};
  const double ratio = static_cast<double>(kSpeechRate) / rate;
  const std::size_t n = x.size();
  // Truncated: 24000 samples at 44100 Hz give 24000 / (24000 / 44100), just under 44100 in
  // doubles, so 44099.
  const auto length = static_cast<std::size_t>(static_cast<double>(n) / ratio);
  std::vector<float> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double p = ratio * static_cast<double>(i);
    const double k = std::floor(p);
    const auto at = static_cast<std::size_t>(k);
    // n is at least 1 here, since empty input returned above.
    const float a = x[std::min(at, n - 1)];
    const float b = x[std::min(at + 1, n - 1)];
    const auto f = static_cast<float>(p - k);
    out[i] = a + (b - a) * f;
  }
  return out;
}

int32_t device_sample(float x, int32_t) { return scaled_integer<int32_t>(x, 2147483648.0); }

int16_t device_sample(float x, int16_t) { return scaled_integer<int16_t>(x, 32768.0); }

uint16_t device_sample(float x, uint16_t) {
  return static_cast<uint16_t>(static_cast<int32_t>(device_sample(x, int16_t{})) + 32768);
}

}  // namespace morvel::speak
