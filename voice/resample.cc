/*
 * Converts mono audio to 16 kHz. Above 16 kHz the whole buffer is first smoothed by a 33-tap
 * low-pass filter designed for the source rate. Output samples are then read at steps of
 * rate/16000 input samples by linear interpolation. Audio at 16 kHz is copied, and slower audio is
 * interpolated without filtering.
 */
#include "voice/resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace morvel::voice {
namespace {

// Odd tap count with its centre at index 16, so the filter is symmetric and adds no delay.
constexpr int kTaps = 33;
constexpr int kCentre = 16;
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

std::array<float, kTaps> low_pass_taps(uint32_t rate) {
  // Cut-off as a fraction of the input rate, at 90% of 8 kHz; at 48 kHz, fc = 0.15 cycles per
  // sample.
  const float fc = (8000.0f / static_cast<float>(rate)) * 0.9f;
  std::array<float, kTaps> h{};
  for (int i = 0; i < kTaps; ++i) {
    const float n = static_cast<float>(i - kCentre);
    // At n = 0 the sinc's limit 2·fc replaces the 0/0 division.
    const float s = i == kCentre ? 2.0f * fc : std::sin(kTwoPi * fc * n) / (kPi * n);
    // Hamming window over the 33 taps, with i/32 running from 0 to 1.
    const float w = 0.54f - 0.46f * std::cos(kTwoPi * static_cast<float>(i) / 32.0f);
    h[i] = w * s;
  }
  return h;
}

std::vector<float> low_pass(std::span<const float> x, uint32_t rate) {
  const std::array<float, kTaps> h = low_pass_taps(rate);
  float sum = 0.0f;
  // Dividing by the tap sum gives the filter a gain of exactly 1 for a constant signal away from
  // the edges.
  for (float tap : h) sum += tap;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(x.size());
  std::vector<float> y(x.size());
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    // Taps that fall outside the buffer add nothing; the middle of the
    // buffer, where none does, skips the check.
    const int first = static_cast<int>(std::max<std::ptrdiff_t>(0, kCentre - i));
    // At i = 0, first is 16, so only the centre and right half contribute; the absent left taps
    // act as zeros.
    const int last = static_cast<int>(std::min<std::ptrdiff_t>(kTaps, n - i + kCentre));
    float acc = 0.0f;
    for (int k = first; k < last; ++k) acc += x[static_cast<std::size_t>(i + k - kCentre)] * h[k];
    y[i] = acc / sum;
  }
  return y;
}

}  // namespace

std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate) {
  if (samples.empty()) return {};
  // At exactly 16 kHz the samples are copied unchanged.
  if (rate == kModelRate) return {samples.begin(), samples.end()};
  std::vector<float> filtered;
  std::span<const float> y = samples;
  if (rate > kModelRate) {
    filtered = low_pass(samples, rate);
    y = filtered;
  }
  const std::size_t n = y.size();
  const double step = static_cast<double>(rate) / 16000.0;
  // floor(n / step): 441 samples at 44.1 kHz give 160, and one sample at 48 kHz gives 0.
  const auto out_len = static_cast<std::size_t>(std::floor(static_cast<double>(n) / step));
  std::vector<float> out(out_len);
  for (std::size_t j = 0; j < out_len; ++j) {
    const double p = step * static_cast<double>(j);
    const auto i = static_cast<std::size_t>(std::floor(p));
    // Indices are clamped to the last sample, so the final positions repeat it instead of reading
    // past the end.
    const float a = y[std::min(i, n - 1)];
    const float b = y[std::min(i + 1, n - 1)];
    const float f = static_cast<float>(p - static_cast<double>(i));
    out[j] = a + (b - a) * f;
  }
  return out;
}

}  // namespace morvel::voice
