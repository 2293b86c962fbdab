/*
 * Checks voice reading and synthesis against three small models, named speech, other-output and
 * int-output, that are generated once into a temporary folder for the whole suite. Each synthesize
 * result is judged only by its sample count and its peak. Those two show whether the id count, the
 * voice row and the speed reached the model. Fault cases check the error phrases for models whose
 * output cannot be read as a waveform.
 */
#include "speak/kokoro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "core/testing/temp_dir.h"
#include "speak/phoneme_table.h"
#include "speak/testing/material.h"

namespace morvel::speak {
namespace {

namespace onnx = platform::onnx;

// The folder holding the runtime library, which is the form load_runtime is given.
const std::string kRuntime = std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path().string();

float peak(const std::vector<float>& samples) {
  float p = 0;
  for (float x : samples) p = std::max(p, std::abs(x));
  return p;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The stand-in models, made once for the suite.
class Synthesis : public ::testing::Test {
 protected:
  // dir_ is created here and deleted in TearDownTestSuite, so the folder and all three models
  // outlive every test. An ASSERT failure returns from setup early, leaving later models unmade.
  static void SetUpTestSuite() {
    dir_ = new morvel::testing::TempDir;
    ASSERT_TRUE(onnx::load_runtime(kRuntime));
    for (const char* kind : {"speech", "other-output", "int-output"}) {
      Result<void> made = testing::make_kokoro_standin(kind, dir_->path() / (std::string(kind) + ".onnx"));
      ASSERT_TRUE(made) << made.error().text();
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  // Each call opens a new session with one intra-op thread on the named model file.
  static Synthesizer synthesizer(const std::string& kind, KokoroVoice voice) {
    Result<onnx::Session> session = onnx::Session::open(dir_->path() / (kind + ".onnx"), {.intra_op_threads = 1});
    EXPECT_TRUE(session) << session.error().text();
    return {std::move(*session), std::move(voice)};
  }
  static KokoroVoice real_voice() {
    Result<KokoroVoice> voice = read_kokoro_voice(MORVEL_KOKORO_VOICE);
    EXPECT_TRUE(voice) << voice.error().text();
    return std::move(*voice);
  }
  // Rows whose first style value is 0.1, 0.2, ...
  static KokoroVoice numbered_voice(std::size_t rows) {
    KokoroVoice voice;
    voice.floats.assign(rows * kStyleWidth, 0.0f);
    // With 3 rows, rows 0, 1 and 2 start with 0.1, 0.2 and 0.3. Every other float is 0.
    for (std::size_t r = 0; r < rows; ++r) voice.floats[r * kStyleWidth] = 0.1f * static_cast<float>(r + 1);
    return voice;
  }

  static morvel::testing::TempDir* dir_;
};
morvel::testing::TempDir* Synthesis::dir_ = nullptr;

TEST_F(Synthesis, VoiceFilesAreRowsOf256Floats) {
  const KokoroVoice real = real_voice();
  // 510 rows reach row 508, the most ids synthesize accepts.
  EXPECT_EQ(real.rows(), 510u);

  // 0 bytes is no row at all; 1023 and 1025 are not multiples of 1024.
  for (std::size_t size : {0u, 1023u, 1025u}) {
    const std::string path = dir_->file("voice-" + std::to_string(size) + ".bin");
    std::ofstream(path, std::ios::binary) << std::string(size, '\0');
    Result<KokoroVoice> voice = read_kokoro_voice(path);
    ASSERT_FALSE(voice) << size;
    EXPECT_EQ(voice.error().text(), path + " is not a Kokoro voice");
  }
  const std::string two_rows = dir_->file("two-rows.bin");
  std::string bytes(2048, '\0');
  const float first = 0.25f;
  // Byte 1024 is the first float of row 1, so style_for(1) starts with 0.25. memcpy writes host
  // byte order, which matches the file format on little-endian hosts.
  std::memcpy(bytes.data() + 1024, &first, sizeof first);
  std::ofstream(two_rows, std::ios::binary) << bytes;
  Result<KokoroVoice> voice = read_kokoro_voice(two_rows);
  ASSERT_TRUE(voice) << voice.error().text();
  EXPECT_EQ(voice->rows(), 2u);
  EXPECT_EQ(voice->style_for(1)[0], 0.25f);

  Result<KokoroVoice> missing = read_kokoro_voice(dir_->file("absent.bin"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "reading " + dir_->file("absent.bin") + ": No such file or directory");
}

TEST_F(Synthesis, IdsRowAndSpeedReachTheModel) {
  Synthesizer real = synthesizer("speech", real_voice());
  struct Case {
    std::string phonemes;
    float speed;
    std::size_t ids;
  };
  const Case cases[] = {
      {"həlˈO", 1.0f, 5},
      {"həlˈO", 2.0f, 5},
      {"həlˈO", 0.5f, 5},
      {"g'0 9a", 1.0f, 2},  // outside the table: dropped before counting
      {"$a$", 1.0f, 3},     // "$" is in the table; padding is added whatever
      {repeated("ə", 508), 1.0f, 508},
  };
  for (const Case& c : cases) {
    Result<std::vector<float>> speech = synthesize(real, c.phonemes, c.speed);
    ASSERT_TRUE(speech) << speech.error().text();
    // The stand-in says 600 samples for each id and padding id, over speed.
    EXPECT_EQ(speech->size(), static_cast<std::size_t>(std::floor(600.0f * (c.ids + 2) / c.speed))) << c.phonemes;
    // Its loudness is the first style value of the row for n ids.
    EXPECT_NEAR(peak(*speech), std::abs(real.voice.floats[c.ids * kStyleWidth]), 2e-4) << c.phonemes;
  }

  // Fewer rows than n + 1: the last row.
  Synthesizer short_voice = synthesizer("speech", numbered_voice(3));
  // 5 ids against 3 rows clamp to row 2, peak 0.3. 1 id takes row 1, peak 0.2.
  Result<std::vector<float>> speech = synthesize(short_voice, "abcde", 1.0f);
  ASSERT_TRUE(speech);
  EXPECT_NEAR(peak(*speech), 0.3f, 1e-3);
  speech = synthesize(short_voice, "a", 1.0f);
  ASSERT_TRUE(speech);
  EXPECT_NEAR(peak(*speech), 0.2f, 1e-3);
}

TEST_F(Synthesis, LimitsAndModelFaults) {
  Synthesizer model = synthesizer("speech", numbered_voice(510));
  // One id over the limit fails before any tensor is built.
  Result<std::vector<float>> speech = synthesize(model, repeated("ə", 509), 1.0f);
  ASSERT_FALSE(speech);
  EXPECT_EQ(speech.error().text(), "509 tokens is more than Kokoro takes at once");
  // Outside characters do not count toward the limit.
  EXPECT_TRUE(synthesize(model, repeated("ə", 508) + "gggg''''", 1.0f));

  // No ids: no samples and no run, which this model would fail.
  Synthesizer other = synthesizer("other-output", numbered_voice(510));
  // Both strings give no ids, so the empty result returns before the output check that this model
  // would fail.
  for (std::string_view nothing : {"", "g'09-"}) {
    Result<std::vector<float>> none = synthesize(other, nothing, 1.0f);
    ASSERT_TRUE(none) << nothing;
    EXPECT_TRUE(none->empty());
  }
  // One id is enough to reach the output check, which fails before any run.
  speech = synthesize(other, "a", 1.0f);
  ASSERT_FALSE(speech);
  EXPECT_EQ(speech.error().phrase(), "reading waveform");

  Synthesizer integers = synthesizer("int-output", numbered_voice(510));
  // This model fails later than the one above but carries the same "reading waveform" phrase.
  speech = synthesize(integers, "a", 1.0f);
  ASSERT_FALSE(speech);
  EXPECT_EQ(speech.error().phrase(), "reading waveform");
}

}  // namespace
}  // namespace morvel::speak
