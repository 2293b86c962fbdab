/*
 * Scales an embedding to unit length in place, then turns it into signed 8-bit codes sharing one
 * scale; normalise runs first, so the codes and scale stored together approximate a unit-length
 * vector.
 */
#include "scan/vectors.h"

#include <algorithm>
#include <cmath>

namespace morvel::scan {
namespace {

constexpr float kNearZero = 1.1920929e-7f;  // 2^-23

}  // namespace

void normalise(std::span<float> values) {
  float sum = 0;
  for (float v : values) sum += v * v;
  const float length = std::sqrt(sum);
  if (length > kNearZero)
    for (float& v : values) v /= length;
}

Quantised quantise(std::span<const float> values) {
  float most = 0;
  for (float v : values)
    if (!std::isnan(v)) most = std::max(most, std::fabs(v));
  Quantised q{std::vector<int8_t>(values.size(), 0), 0.0f};
  if (most <= kNearZero) return q;
  // With a largest magnitude of 2.54 the scale is 0.02, so 2.54 gives code 127 and 1.0 gives code
  // 50.
  q.scale = most / 127.0f;
  for (size_t i = 0; i < values.size(); ++i) {
    const float code = std::round(values[i] / q.scale);  // halves away from zero
    if (std::isnan(code)) continue;                      // a NaN value (or ∞/∞) stays 0
    // The clamp keeps each code within −127..127 before the cast.
    q.codes[i] = static_cast<int8_t>(std::clamp(code, -127.0f, 127.0f));
  }
  return q;
}

}  // namespace morvel::scan
