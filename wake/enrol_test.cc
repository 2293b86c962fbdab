// Enrolment's parts: cutting takes with the real speech gate (a stand-in
// model whose speech is loudness), the pieces of a recogniser result, and
// spellings through the tokenizer of a generated whisper model whose
// vocabulary the test chooses.
#include "wake/enrol.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "voice/testing/material.h"
#include "wake/recogniser.h"
#include "wake/takes.h"
#include "wake/transcriber.h"

namespace morvel::wake {
namespace {

using morvel::testing::TempDir;

class TakeCutterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_TRUE(voice::testing::make_vad_model("energy", dir_->path() / "energy.onnx"));
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    Result<std::unique_ptr<SpeechGate>> gate = load_speech_gate(dir_->path() / "energy.onnx");
    ASSERT_TRUE(gate) << gate.error().text();
    gate_ = std::move(*gate);
    cutter_.emplace(*gate_);
  }
  std::vector<std::vector<float>> feed(double seconds, bool loud) {
    std::vector<std::vector<float>> takes;
    for (std::size_t left = static_cast<std::size_t>(seconds * 16000); left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, 1600);
      for (auto& t : cutter_->feed(std::vector<float>(n, loud ? 0.2f : 0.0f))) takes.push_back(std::move(t));
      left -= n;
    }
    return takes;
  }

  static TempDir* dir_;
  std::unique_ptr<SpeechGate> gate_;
  std::optional<TakeCutter> cutter_;
};
TempDir* TakeCutterTest::dir_ = nullptr;

TEST_F(TakeCutterTest, TakesAndWhatIsNone) {
  EXPECT_TRUE(feed(2.0, false).empty());
  EXPECT_TRUE(feed(0.2, true).empty());  // too short to be a take, though the gate holds on a while
  EXPECT_TRUE(feed(2.0, false).empty());

  EXPECT_TRUE(feed(1.2, true).empty());
  std::vector<std::vector<float>> takes = feed(1.5, false);  // 0.6 s of quiet ends it
  ASSERT_EQ(takes.size(), 1u);
  // The half second before it, the speech and its trailing quiet.
  EXPECT_GT(takes[0].size(), 8000u + 19200u);
  EXPECT_LT(takes[0].size(), 8000u + 19200u + 16000u);

  // Speaking on and on: a take of about 5 s.
  takes = feed(7.0, true);
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_GE(takes[0].size(), kTakeLongest);
  EXPECT_LT(takes[0].size(), kTakeLongest + 2 * kWindow);
}

TEST(RecogniserResultTest, Pieces) {
  EXPECT_EQ(pieces_of_result(R"({"text": " HEY THERE", "tokens": [" HE", "Y", " THERE"], "timestamps": [0.1, 0.2, 0.3],
                                 "segment": 0, "start_time": 0.0, "is_final": false})"),
            "\xE2\x96\x81HE Y \xE2\x96\x81THERE");
  EXPECT_EQ(pieces_of_result(R"({"tokens": []})"), "");
  for (const std::string bad : {"", "[]", R"({"tokens": "HE"})", R"({"tokens": [1]})", "{"})
    EXPECT_FALSE(pieces_of_result(bad)) << bad;
}

TEST(SpellingsTest, RareWordsGiveSpellings) {
  TempDir dir;
  const std::filesystem::path model_path = dir.path() / "tiny.bin";
  ASSERT_TRUE(voice::testing::make_tiny_whisper(model_path, {"show", "hey", "there", "friend", "me"}, {"morvel", "frend"}));
  Result<std::shared_ptr<voice::SpeechModel>> model = load_model(model_path);
  ASSERT_TRUE(model) << model.error().text();
  auto tokens = [&](std::string_view w) { return whisper_token_count(**model, w); };
  EXPECT_EQ(tokens("show"), 1);
  EXPECT_GT(tokens("morvel"), 1);

  // Every word a single token: nothing. One rare word: the first m + 1
  // words after the greetings, once each.
  EXPECT_TRUE(spellings_of({"hey there friend", "okay there friend show me", ""}, "hey there friend", tokens).empty());
  EXPECT_EQ(spellings_of({"hey there frend show me", "hey there frend show", "hi morvel"}, "hey there friend", tokens),
            (std::vector<std::string>{"there frend show", "morvel"}));
}

TEST(SpellingsTest, AModelThatDoesNotLoadSaysWhy) {
  TempDir dir;
  Result<std::shared_ptr<voice::SpeechModel>> model = load_model(dir.path() / "missing.bin");
  ASSERT_FALSE(model);
  EXPECT_TRUE(model.error().text().starts_with("loading the speech model " + (dir.path() / "missing.bin").string()))
      << model.error().text();
}

}  // namespace
}  // namespace morvel::wake
