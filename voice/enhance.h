// Lowers steady background noise in a whole 16 kHz mono recording before it
// is transcribed: the noise spectrum is estimated from the recording's own
// quietest frames, then each bin of a short-time Fourier transform gets a
// Wiener gain with decision-directed smoothing. In its automatic mode a
// recording that is already clean enough comes back unchanged.
//
//   std::vector<float> clean = enhance_speech(samples, EnhanceSettings{});
#pragma once

#include <array>
#include <span>
#include <vector>

namespace morvel::voice {

struct EnhanceSettings {
  bool automatic = true;        // skip when the estimated SNR is at least min_snr_db
  float min_snr_db = 14.0f;     // SNR threshold in dB for the automatic mode
  float noise_fraction = 0.2f;  // share of the quietest frames averaged into the noise spectrum
  float gain_floor = 0.4f;      // lowest gain any bin gets
  float smoothing = 0.9f;       // weight of the previous clean-speech estimate in the a-priori SNR
  float noise_scale = 1.0f;     // factor on the noise spectrum before its floor
};

// A new vector of exactly the input's length. Never fails.
std::vector<float> enhance_speech(std::span<const float> samples, const EnhanceSettings& settings);

// A 512-point radix-2 FFT with its tables built once per object.
class Fft512 {
 public:
  static constexpr int kSize = 512;

  Fft512();

  // In place. Forward: X[k] = sum x[n] e^(-j2πkn/512). Inverse uses
  // e^(+j2πkn/512) and is not divided by 512.
  void transform(std::span<float, kSize> re, std::span<float, kSize> im, bool inverse) const;

  // sqrt of a periodic Hann window, for analysis and synthesis alike.
  const std::array<float, kSize>& window() const { return window_; }

 private:
  std::array<float, kSize / 2> cosine_;
  std::array<float, kSize / 2> sine_;
  std::array<int, kSize> reversed_;
  std::array<float, kSize> window_;
};

}  // namespace morvel::voice
