/*
 * Tests the level normaliser and the token and encoder budgets with computed numbers. It checks
 * that load errors name the file, and runs a random-weight tiny whisper model on espeak-ng speech.
 * With random weights, only a valid UTF-8 result can be asked for.
 */
#include "voice/transcribe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/utf8.h"

#include "core/testing/temp_dir.h"
#include "voice/testing/material.h"
#include "voice/vad.h"

namespace morvel::voice {
namespace {

using morvel::testing::TempDir;

// Frames of 320 samples at the given levels (constant frames: RMS = value).
std::vector<float> frames_at(std::initializer_list<std::pair<float, int>> runs) {
  std::vector<float> out;
  // Each run adds `count` frames of 320 equal samples, so each frame's RMS is the level itself.
  for (auto [level, count] : runs) out.insert(out.end(), static_cast<std::size_t>(count) * 320, level);
  return out;
}

TEST(NormaliseLevel, RaisesQuietRecordingsOnly) {
  struct Case {
    float loud;  // the 90th-percentile frame level
    float gain;
  };
  // Gains come from target 0.02 over loud. 0.001 gives 20. 0.0001 would give 200, which is capped
  // at 31.6. 0.05 and 0.02 give at most 1, and 1 is the floor.
  for (const Case& c : {Case{0.001f, 20.0f}, Case{0.0001f, 31.6f}, Case{0.05f, 1.0f}, Case{0.02f, 1.0f}}) {
    // Nine quiet frames and one loud: the loud one is at index floor(9 × 10 / 10).
    const std::vector<float> in = frames_at({{c.loud / 10, 9}, {c.loud, 1}});
    const std::vector<float> out = normalise_level(in);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_NEAR(out.back() / in.back(), c.gain, 1e-4) << c.loud;
  }
  const std::vector<float> short_input(319, 0.001f);
  // 319 samples make no whole frame, so nothing is measured or changed.
  EXPECT_EQ(normalise_level(short_input), short_input);
  const std::vector<float> zeros(3200, 0.0f);
  // All-zero audio has a level of 0, so no gain applies.
  EXPECT_EQ(normalise_level(zeros), zeros);
}

TEST(TranscriptionBudget, TokensAndAudioContext) {
  struct Case {
    std::size_t n;
    int tokens, context;
  };
  // 8000 samples are 0.5 s, which gives 3 tokens, raised to 8, and 25 + 500 = 525 positions. 16001
  // samples give ceil(6.0004) = 7 tokens, raised to 8, and 550 positions. 640000 samples give 240
  // tokens and 2500 positions, capped at 1500.
  for (const Case& c : {Case{32000, 12, 600}, Case{8000, 8, 525}, Case{640000, 240, 1500}, Case{0, 8, 500},
                        Case{16001, 8, 550}, Case{48000, 18, 650}, Case{320000, 120, 1500}}) {
    EXPECT_EQ(max_tokens_for(c.n), c.tokens) << c.n;
    EXPECT_EQ(audio_context_for(c.n), c.context) << c.n;
  }
}

TEST(LoadSpeechModel, ErrorsNameTheFile) {
  TempDir dir;
  const std::string junk = dir.file("junk.bin");
  { std::ofstream(junk) << "not a model"; }
  // A missing file and a non-model file both fail at the context step, under the same phrase.
  for (const std::string& path : {dir.file("missing.bin"), junk}) {
    Result<std::shared_ptr<SpeechModel>> model = load_speech_model(path);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().phrase(), "loading the speech model " + path);
  }
}

TEST(TranscribeRecording, RunsTheModelOnSpeech) {
  TempDir dir;
  const std::string path = dir.file("tiny.bin");
  ASSERT_TRUE(testing::make_tiny_whisper(path));
  Result<std::shared_ptr<SpeechModel>> model = load_speech_model(path);
  ASSERT_TRUE(model) << model.error().text();
  Result<std::vector<int16_t>> speech = testing::spoken("show me the beach", 16000, 1, dir.path());
  ASSERT_TRUE(speech) << speech.error().text();
  std::vector<float> x(speech->size());
  // Dividing by 32768 maps the 16-bit samples into [-1, 1).
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (*speech)[i] / 32768.0f;
  Result<std::string> text = transcribe_recording(**model, x, 2);
  ASSERT_TRUE(text) << text.error().text();
  // A random model says something or nothing; a valid text either way.
  EXPECT_TRUE(is_valid_utf8(*text));

  Result<std::string> nothing = transcribe_recording(**model, {}, 2);
  ASSERT_FALSE(nothing);
  // The text is the phrase and the message joined.
  EXPECT_EQ(nothing.error().text(), "transcribing: there are no samples to transcribe");
}

}  // namespace
}  // namespace morvel::voice
