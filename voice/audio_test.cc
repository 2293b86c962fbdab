/*
 * Checks to_mono's mixing rules and the callback's conversion of both sample formats, reading each
 * sent block back from a channel.
 */
#include "voice/audio.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morvel::voice {
namespace {

TEST(ToMono, MixesWholeFramesAndDropsAPartialOne) {
  struct Case {
    std::vector<float> in;
    uint32_t channels;
    std::vector<float> out;
  };
  // The cases in order: stereo pairs, a dropped fifth sample, one-channel and zero-channel copies,
  // three-channel averages ((0.3+0.6+0.9)/3 = 0.6) and empty input.
  for (const Case& c : {Case{{0.5f, -0.5f, 1.0f, 0.0f}, 2, {0.0f, 0.5f}}, Case{{1, 2, 3, 4, 5}, 2, {1.5f, 3.5f}},
                        Case{{0.1f, 0.2f, 0.3f}, 1, {0.1f, 0.2f, 0.3f}}, Case{{0.1f, 0.2f}, 0, {0.1f, 0.2f}},
                        Case{{0.3f, 0.6f, 0.9f, 0.0f, 0.0f, 0.0f}, 3, {0.6f, 0.0f}}, Case{{}, 2, {}}}) {
    const std::vector<float> mono = to_mono(c.in, c.channels);
    ASSERT_EQ(mono.size(), c.out.size());
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.out[i]);
  }
  // Summing starts from -0.0, so silence of negative zeros stays negative.
  EXPECT_TRUE(std::signbit(to_mono(std::vector<float>{-0.0f, -0.0f}, 2)[0]));
}

TEST(OnInputBlock, SendsMonoFloatsForEitherFormat) {
  auto [tx, rx] = make_channel<Block>();
  const int16_t pcm[] = {-32768, 0, 16384, 32767};
  on_input_block(std::span<const int16_t>(pcm), 1, tx);
  // 32767/32768 is 0.999969482421875, so the exact float is compared.
  EXPECT_EQ(rx.try_recv(), (Block{-1.0f, 0.0f, 0.5f, 0.999969482421875f}));
  const int16_t stereo[] = {16384, -16384, 32767, 32767, 5};
  // The 16384 and -16384 pair cancel to 0, the 32767 pair averages to 32767/32768, and the odd 5
  // is dropped.
  on_input_block(std::span<const int16_t>(stereo), 2, tx);
  EXPECT_EQ(rx.try_recv(), (Block{0.0f, 0.999969482421875f}));
  const float floats[] = {0.25f, 0.75f};
  on_input_block(std::span<const float>(floats), 2, tx);
  EXPECT_EQ(rx.try_recv(), (Block{0.5f}));
  // An empty span is still sent, so each callback yields one block.
  on_input_block(std::span<const float>(), 1, tx);  // an empty block is still a block
  EXPECT_EQ(rx.try_recv(), Block{});
}

}  // namespace
}  // namespace morvel::voice
