/*
 * Tests resample_to_16k on constant buffers, sine tones and a small integer pattern. It covers
 * output lengths, exact copying at 16 kHz and plain interpolation below it. It also covers the
 * filter's passband, stopband and zero edges, and how resampling in halves differs from resampling
 * the whole buffer.
 */
#include "voice/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/vad.h"

namespace morvel::voice {
namespace {

// Sine at `hz` sampled at `rate`, amplitude 0.5 unless given.
std::vector<float> tone(double hz, uint32_t rate, std::size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

TEST(Resample, OutputLengths) {
  struct Case {
    uint32_t rate;
    std::size_t in, out;
  };
  for (const Case& c : {Case{16000, 160, 160}, Case{48000, 480, 160}, Case{44100, 441, 160}, Case{8000, 80, 160},
                        Case{48000, 1, 0}, Case{48000, 0, 0}, Case{22050, 22050, 16000}}) {
    EXPECT_EQ(resample_to_16k(std::vector<float>(c.in, 0.25f), c.rate).size(), c.out) << c.rate << " Hz, " << c.in;
  }
}

TEST(Resample, SixteenKilohertzIsCopiedSampleForSample) {
  const std::vector<float> in = tone(440, 16000, 1000);
  EXPECT_EQ(resample_to_16k(in, 16000), in);
}

TEST(Resample, BelowSixteenKilohertzInterpolatesWithoutFiltering) {
  std::vector<float> in(80);
  // i·i mod 7 minus 3 gives small integers, so the midpoints between neighbours are exact in
  // float.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i * i % 7) - 3.0f;
  const std::vector<float> out = resample_to_16k(in, 8000);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t j = 0; j + 1 < out.size(); ++j) {
    // With a step of 0.5, even outputs land on input samples and odd ones halfway between.
    if (j % 2 == 0) EXPECT_EQ(out[j], in[j / 2]);
    else EXPECT_FLOAT_EQ(out[j], (in[j / 2] + in[j / 2 + 1]) / 2) << j;
  }
  // The last output, at position 79.5, has both neighbours clamped to sample 79, so it equals the
  // last input.
  EXPECT_EQ(out.back(), in.back());
}

TEST(Resample, ConstantStaysInTheMiddleAndFallsAtTheZeroEdges) {
  const std::vector<float> out = resample_to_16k(std::vector<float>(4800, 1.0f), 48000);
  ASSERT_EQ(out.size(), 1600u);
  // Output 6 sits at input 18, beyond the 16-tap half width, so from there until six outputs
  // before the end every output sees a full filter.
  for (std::size_t j = 6; j + 6 < out.size(); ++j) ASSERT_NEAR(out[j], 1.0f, 1e-5f) << j;
  // The first output sits at input 0, where the 16 taps to its left fall outside the buffer.
  EXPECT_NEAR(out.front(), 0.65f, 0.02f);
}

TEST(Resample, RemovesWhatLiesAboveTheNewNyquistFrequency) {
  const float kept = rms(resample_to_16k(tone(1000, 48000, 48000), 48000));
  const float removed = rms(resample_to_16k(tone(12000, 48000, 48000), 48000));
  // The RMS of a sine is its amplitude over √2, so a 1 kHz tone must pass at about unit gain.
  EXPECT_NEAR(kept, 0.5f / std::sqrt(2.0f), 0.01f);
  EXPECT_LT(removed, kept / 100) << "a 12 kHz tone would fold back to 4 kHz";
}

TEST(Resample, EachCallTreatsItsBufferAsAllThereIs) {
  const std::vector<float> in = tone(300, 48000, 9600);
  const std::vector<float> whole = resample_to_16k(in, 48000);
  std::vector<float> halves = resample_to_16k(std::span(in).first(4800), 48000);
  const std::vector<float> second = resample_to_16k(std::span(in).subspan(4800), 48000);
  halves.insert(halves.end(), second.begin(), second.end());
  ASSERT_EQ(halves.size(), whole.size());
  // Output 1599 ends the first half, at input 4797; only in the whole buffer do its taps reach
  // into the second half.
  EXPECT_NE(halves[1599], whole[1599]);  // beside the seam
  // Output 800 sits at input 2400, more than 16 samples from either seam or edge.
  EXPECT_NEAR(halves[800], whole[800], 1e-6f);  // far from it
}

}  // namespace
}  // namespace morvel::voice
