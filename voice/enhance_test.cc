/*
 * Checks the 512-point FFT and enhance_speech on synthetic 16 kHz signals built from seeded
 * Gaussian noise and sine tones. The FFT tests pin two things: the inverse is not scaled, and a
 * real cosine lands in a bin and its mirror. The enhancement tests pin the output length, the
 * cases returned unchanged, digital silence, a steady tone and a tone burst in noise. rms comes
 * from the voice-activity header.
 */
#include "voice/enhance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "voice/vad.h"

namespace morvel::voice {
namespace {

// Seeded, so every call with the same length, level and seed gives the same samples; the tests
// compare outputs with exact equality and rely on this.
std::vector<float> noise(std::size_t n, float level, uint32_t seed = 3) {
  std::mt19937 random(seed);
  std::normal_distribution<float> d(0.0f, level);
  std::vector<float> out(n);
  for (float& s : out) s = d(random);
  return out;
}

// Sine of `hz` at sample index `i` of 16 kHz audio, computed in double so large indices keep their
// phase.
float tone_sample(double hz, std::size_t i, float amplitude) {
  return amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
}

TEST(Fft512, ForwardThenInverseGivesBack512TimesTheFrame) {
  const Fft512 fft;
  std::vector<float> frame = noise(512, 0.3f);
  std::array<float, 512> re, im;
  std::copy(frame.begin(), frame.end(), re.begin());
  im.fill(0.0f);
  fft.transform(re, im, false);
  fft.transform(re, im, true);
  for (int i = 0; i < 512; ++i) {
    ASSERT_NEAR(re[i], 512 * frame[i], 1e-3f) << i;
    ASSERT_NEAR(im[i], 0.0f, 1e-3f) << i;
  }
}

TEST(Fft512, ForwardFindsACosineInItsBins) {
  const Fft512 fft;
  std::array<float, 512> re, im;
  for (int n = 0; n < 512; ++n) re[n] = static_cast<float>(std::cos(2 * std::numbers::pi * 5 * n / 512));
  im.fill(0.0f);
  fft.transform(re, im, false);
  for (int k = 0; k < 512; ++k) {
    // A real cosine of 5 cycles per frame splits its energy between bin 5 and its mirror 512 − 5 =
    // 507, each getting half of 512, which is 256; every other bin is zero.
    const float expected = (k == 5 || k == 507) ? 256.0f : 0.0f;
    ASSERT_NEAR(re[k], expected, 1e-3f) << k;
    ASSERT_NEAR(im[k], 0.0f, 1e-3f) << k;
  }
}

TEST(EnhanceSpeech, OutputAlwaysHasTheInputsLength) {
  EnhanceSettings manual;
  manual.automatic = false;
  // Lengths around 2048 (below it nothing is tried) and 3200 (the short-recording SNR rule), plus
  // empty and single-sample input.
  for (std::size_t n : {0u, 1u, 2047u, 2048u, 3199u, 3200u, 16001u}) {
    EXPECT_EQ(enhance_speech(noise(n, 0.1f), EnhanceSettings{}).size(), n);
    EXPECT_EQ(enhance_speech(noise(n, 0.1f), manual).size(), n);
  }
}

TEST(EnhanceSpeech, WhatItLeavesAlone) {
  EnhanceSettings manual;
  manual.automatic = false;
  // Too short even to try.
  const std::vector<float> short_noise = noise(2047, 0.1f);
  EXPECT_EQ(enhance_speech(short_noise, manual), short_noise);
  // Clean enough: the loud frames stand far above the quiet ones.
  std::vector<float> clean = noise(16000, 0.0005f);
  for (std::size_t i = 8000; i < 16000; ++i) clean[i] += tone_sample(500, i, 0.5f);
  // Exact equality: in automatic mode a recording judged clean enough comes back bit for bit.
  EXPECT_EQ(enhance_speech(clean, EnhanceSettings{}), clean);
}

TEST(EnhanceSpeech, ShortRecordingsCountAsNoisyAndAreEnhanced) {
  const std::vector<float> in = noise(3000, 0.1f);  // under 3200 samples: SNR 0 dB
  // The automatic mode skips only at an estimated SNR of at least 14 dB, so a 0 dB estimate forces
  // enhancement.
  EXPECT_NE(enhance_speech(in, EnhanceSettings{}), in);
}

TEST(EnhanceSpeech, DigitalSilenceStaysSilent) {
  // Every output sample must be exactly zero, so an all-zero noise estimate may put no NaN or
  // stray value into the output.
  for (float s : enhance_speech(std::vector<float>(8000, 0.0f), EnhanceSettings{})) ASSERT_EQ(s, 0.0f);
}

TEST(EnhanceSpeech, SteadyToneIsTakenForNoiseAndPassesAtTheFloor) {
  std::vector<float> in(32000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = tone_sample(1000, i, 0.5f);
  const std::vector<float> out = enhance_speech(in, EnhanceSettings{});
  const std::span<const float> middle_in = std::span(in).subspan(4000, 24000);
  const std::span<const float> middle_out = std::span(out).subspan(4000, 24000);
  // A steady tone also fills the quietest frames, so it is its own noise estimate and sits at the
  // 0.4 gain floor. The pinned ratio is 0.4 × 4/3 ≈ 0.533 ± 0.03, and the middle span skips 4000
  // samples at each end.
  EXPECT_NEAR(rms(middle_out) / rms(middle_in), 0.4f * 4.0f / 3.0f, 0.03f);
}

TEST(EnhanceSpeech, LowersTheNoiseBetweenWordsMoreThanTheWords) {
  // Two seconds of steady noise with a tone burst (a "word") in the middle.
  std::vector<float> in = noise(32000, 0.02f);
  for (std::size_t i = 12000; i < 20000; ++i) in[i] += tone_sample(700, i, 0.3f);
  EnhanceSettings always;
  always.automatic = false;  // this one would pass as clean enough
  const std::vector<float> out = enhance_speech(in, always);
  // Samples 2000–10000 lie wholly in noise, and 13000–19000 lie inside the burst at 12000–20000
  // with 1000 samples kept clear of each of its edges.
  const float noise_kept = rms(std::span(out).subspan(2000, 8000)) / rms(std::span(in).subspan(2000, 8000));
  const float word_kept = rms(std::span(out).subspan(13000, 6000)) / rms(std::span(in).subspan(13000, 6000));
  EXPECT_LT(noise_kept, 0.6f);
  EXPECT_GT(word_kept, 0.9f);
}

}  // namespace
}  // namespace morvel::voice
