/*
 * Reduces steady background noise in speech with a short-time spectral gain. Input that is too
 * short, or already clean enough when checking is automatic, is returned as a copy. Otherwise the
 * samples are padded and cut into windowed 512-point frames at a 128-sample hop, and each frame is
 * transformed by Fft512. A per-bin noise level is averaged from the quietest frames. Each frame's
 * bins are then scaled by a smoothed gain, transformed back and overlap-added into the output.
 */
#include "voice/enhance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "voice/float_order.h"

namespace morvel::voice {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kOneOver512 = 0.001953125f;
constexpr int kBins = 257;
constexpr int kHop = 128;
// Input shorter than this is returned unchanged.
constexpr std::size_t kMinSamples = 2048;
constexpr float kSynthesisScale = 1.0f / 768.0f;

// max that takes the other operand when one is NaN.
float max_number(float a, float b) { return std::fmax(a, b); }

// The 90th-percentile 20 ms frame energy over the 10th-percentile one, dB.
float estimate_snr_db(std::span<const float> x) {
  // Fewer than ten 320-sample frames give no estimate, and 0 is returned.
  if (x.size() < 3200) return 0.0f;
  const std::size_t frames = x.size() / 320;
  std::vector<float> energy(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < 320; ++i) sum += x[f * 320 + i] * x[f * 320 + i];
    // The small constant keeps a silent frame from making the ratio divide by zero.
    energy[f] = sum / 320.0f + 1e-12f;
  }
  std::sort(energy.begin(), energy.end(), total_less);
  // Index 9*frames/10 is the 90th percentile, and x.size()/3200 equals frames/10, the 10th. With
  // 3200 samples (10 frames) these are indices 9 and 1.
  return 10.0f * std::log10(energy[9 * frames / 10] / energy[x.size() / 3200]);
}

}  // namespace

Fft512::Fft512() {
  for (int k = 0; k < kSize / 2; ++k) {
    // The sine table holds the negative angle, giving the forward transform's twiddles directly.
    cosine_[k] = std::cos(static_cast<float>(k) * kTwoPi * kOneOver512);
    sine_[k] = std::sin(static_cast<float>(k) * -kTwoPi * kOneOver512);
  }
  for (int i = 0; i < kSize; ++i) {
    int r = 0;
    // 9-bit reversal for the in-place butterflies: index 1 maps to 256 and 3 maps to 384.
    for (int bit = 0; bit < 9; ++bit)
      if (i & (1 << bit)) r |= 1 << (8 - bit);
    reversed_[i] = r;
  }
  for (int n = 0; n < kSize; ++n)
    window_[n] = std::sqrt(0.5f - 0.5f * std::cos(static_cast<float>(n) * kTwoPi * kOneOver512));
}

// An in-place radix-2 transform with no scaling. The inverse uses the conjugate twiddle, and
// enhance_speech scales its output.
void Fft512::transform(std::span<float, kSize> re, std::span<float, kSize> im, bool inverse) const {
  for (int i = 0; i < kSize; ++i) {
    const int j = reversed_[i];
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int b = 2; b <= kSize; b *= 2) {
    const int half = b / 2;
    const int stride = kSize / b;
    for (int s = 0; s < kSize; s += b) {
      for (int i = 0; i < half; ++i) {
        const float wr = cosine_[i * stride];
        const float wi = sine_[i * stride];
        const int upper = s + i + half, lower = s + i;
        const float vr = re[upper], vi = im[upper];
        float tr, ti;
        if (inverse) {
          tr = wr * vr + wi * vi;
          ti = wr * vi - wi * vr;
        } else {
          tr = wr * vr - wi * vi;
          ti = wi * vr + wr * vi;
        }
        const float ur = re[lower], ui = im[lower];
        re[upper] = ur - tr;
        im[upper] = ui - ti;
        re[lower] = ur + tr;
        im[lower] = ui + ti;
      }
    }
  }
}

std::vector<float> enhance_speech(std::span<const float> samples, const EnhanceSettings& settings) {
  const std::size_t n = samples.size();
  if (n < kMinSamples) return {samples.begin(), samples.end()};
  // In automatic mode, a recording whose estimate already reaches min_snr_db is left untouched.
  if (settings.automatic && estimate_snr_db(samples) >= settings.min_snr_db) return {samples.begin(), samples.end()};

  const Fft512 fft;
  const auto& window = fft.window();
  // 512 zeros on each side, so the first and last samples sit in as many frames as the middle
  // ones.
  std::vector<float> padded(n + 1024, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin() + 512);
  // Enough frames to reach the end of the padding: for n = 2048, 2560/128 + 1 = 21 frames, the
  // last ending at 2048 + 1024.
  const std::size_t frames = (n + 512) / kHop + 1;

  // Analysis: every frame's kept bins and powers, since the noise estimate
  // needs all frames before the first gain.
  std::vector<float> bin_re(frames * kBins), bin_im(frames * kBins), power(frames * kBins);
  std::vector<float> energy(frames);
  std::array<float, Fft512::kSize> re, im;
  for (std::size_t t = 0; t < frames; ++t) {
    for (int j = 0; j < Fft512::kSize; ++j) {
      re[j] = padded[t * kHop + j] * window[j];
      im[j] = 0.0f;
    }
    fft.transform(re, im, false);
    float total = 0.0f;
    // Only bins 0 to 256 are kept; the rest mirror them for real input.
    for (int k = 0; k < kBins; ++k) {
      const std::size_t at = t * kBins + k;
      bin_re[at] = re[k];
      bin_im[at] = im[k];
      power[at] = re[k] * re[k] + im[k] * im[k];
      total += power[at];
    }
    energy[t] = total;
  }

  // Noise: the mean power of the quietest frames, bin by bin.
  std::vector<std::size_t> order(frames);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A stable sort keeps frames of equal energy in time order, so the same input always picks the
  // same quiet frames.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(energy[a], energy[b]); });
  std::size_t quiet = static_cast<std::size_t>(settings.noise_fraction * static_cast<float>(frames));
  // At least 4 frames and at most all of them: with 21 frames and a fraction of 0.1, 2 frames is
  // raised to 4.
  quiet = std::max<std::size_t>(quiet, 4);
  quiet = std::min(quiet, frames);
  const float quiet_count = static_cast<float>(quiet);
  std::array<float, kBins> noise{};
  for (std::size_t q = 0; q < quiet; ++q)
    for (int k = 0; k < kBins; ++k) noise[k] += power[order[q] * kBins + k] / quiet_count;
  // fmax turns a NaN or tiny noise level into 1e-12, so the divisions below stay finite.
  for (float& v : noise) v = max_number(v * settings.noise_scale, 1e-12f);

  // Gains and overlap-add synthesis.
  std::array<float, kBins> clean{};
  std::vector<float> out(n + 1024, 0.0f);
  for (std::size_t t = 0; t < frames; ++t) {
    for (int k = 0; k < kBins; ++k) {
      const std::size_t at = t * kBins + k;
      const float p = power[at];
      const float gamma = p / noise[k];
      // The prior ratio blends the previous frame's cleaned power with this frame's excess over
      // noise, weighted by smoothing. The first frame starts from zero.
      const float xi = settings.smoothing * (clean[k] / noise[k]) +
                       (1.0f - settings.smoothing) * max_number(gamma - 1.0f, 0.0f);
      // A Wiener gain xi/(xi+1), kept no lower than gain_floor.
      const float g = max_number(xi / (xi + 1.0f), settings.gain_floor);
      clean[k] = p * g * g;
      re[k] = bin_re[at] * g;
      im[k] = bin_im[at] * g;
    }
    // Bins 1 to 255 are mirrored as conjugates, so the inverse gives a real frame; bins 0 and 256
    // are kept as they are.
    for (int k = 1; k < kBins - 1; ++k) {
      re[Fft512::kSize - k] = re[k];
      im[Fft512::kSize - k] = -im[k];
    }
    fft.transform(re, im, true);
    for (int j = 0; j < Fft512::kSize; ++j) out[t * kHop + j] += (re[j] * window[j]) * kSynthesisScale;
  }
  // The 512-sample offset undoes the front padding, so the output lines up with the input and has
  // the same length.
  return {out.begin() + 512, out.begin() + 512 + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace morvel::voice
