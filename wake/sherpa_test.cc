// The parts that stand on sherpa-onnx: the version check, the speech gate's
// model check, finding and loading the spotter (a stand-in transducer whose
// speech yields chosen pieces), and the resampler's limits.
#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "voice/testing/material.h"
#include "wake/bpe.h"
#include "wake/gate.h"
#include "wake/listener.h"
#include "wake/phrases.h"
#include "wake/resampler.h"
#include "wake/sherpa.h"
#include "wake/spotter.h"
#include "wake/testing/material.h"
#include "wake/wave.h"

namespace morvel::wake {
namespace {

using morvel::testing::TempDir;

// The library's own reported version must pass; any other version fails, and the message names
// both the installed version and the one this build declares.
TEST(SherpaVersionTest, OnlyTheDeclaredVersion) {
  EXPECT_TRUE(check_sherpa_version(SherpaOnnxGetVersionStr()));
  Result<void> other = check_sherpa_version("1.12.0");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "sherpa-onnx 1.12.0 is installed, but this build declares the interface of 1.13.8");
}

// Two ONNX models are generated into a temporary folder. The "energy" one and the published legacy
// model load, while "other-layout" and a path with no file fail under the same phrase.
// check_gate_model's text for the wrong layout names the inputs it expected.
TEST(SpeechGateTest, ModelsTheLibraryRunsAndOnesItWouldDieOn) {
  TempDir dir;
  for (const std::string kind : {"energy", "other-layout"})
    ASSERT_TRUE(voice::testing::make_vad_model(kind, dir.path() / (kind + ".onnx")));
  EXPECT_TRUE(load_speech_gate(MORVEL_SILERO_VAD_LEGACY));
  EXPECT_TRUE(load_speech_gate(dir.path() / "energy.onnx"));
  for (const std::string name : {"other-layout.onnx", "missing.onnx"}) {
    Result<std::unique_ptr<SpeechGate>> gate = load_speech_gate(dir.path() / name);
    ASSERT_FALSE(gate) << name;
    EXPECT_EQ(gate.error().phrase(), "the speech gate would not load");
  }
  EXPECT_NE(check_gate_model(dir.path() / "other-layout.onnx").error().text().find("audio, state_h, state_c"),
            std::string::npos);
}

// Only "joiner-x.onnx" lacks "chunk-16", so the first search finds an encoder and a decoder and
// then fails on the joiner.
TEST(SpotterFilesTest, FindsTheChunkSixteenModelsPreferringInt8) {
  TempDir dir;
  auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << "x"; };
  for (const std::string name : {"encoder-epoch-12-avg-2-chunk-16-left-64.onnx", "encoder-epoch-12-avg-2-chunk-16-left-64.int8.onnx",
                                 "encoder-epoch-12-avg-2-chunk-8-left-64.int8.onnx", "decoder-epoch-12-avg-2-chunk-16-left-64.onnx",
                                 "joiner-x.onnx"})
    touch(name);
  Result<SpotterFiles> files = find_spotter_files(dir.path());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(), "no joiner model in " + dir.path().string());
  // Once a chunk-16 joiner exists all three are found. The encoder is the int8 chunk-16 file
  // rather than the plain one, and the chunk-8 int8 file never qualifies.
  touch("joiner-epoch-12-avg-2-chunk-16-left-64.int8.onnx");
  files = find_spotter_files(dir.path());
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->encoder.filename(), "encoder-epoch-12-avg-2-chunk-16-left-64.int8.onnx");
  EXPECT_EQ(files->decoder.filename(), "decoder-epoch-12-avg-2-chunk-16-left-64.onnx");
  // The token table is only named, never checked: this folder has no tokens.txt.
  EXPECT_EQ(files->tokens, dir.path() / "tokens.txt");
  // A folder that cannot be listed fails at the first prefix, so the error names the encoder.
  EXPECT_EQ(find_spotter_files(dir.path() / "none").error().text(), "no encoder model in " + (dir.path() / "none").string());
}

TEST(SpotterFilesTest, KeywordLinesTheTokenTableCannotEncode) {
  const std::string table = "<blk> 0\n\xE2\x96\x81HE 1\nY 2\n\xE2\x96\x81M 3\n";
  // Each table line's first column is a symbol. In the accepted text, ":1.5" and "#0.2" pass as
  // numeric settings and "@hey" and "@m" pass as labels.
  EXPECT_TRUE(check_keyword_text("\xE2\x96\x81HE Y @hey\n\xE2\x96\x81M :1.5 #0.2 @m", table));
  // Each case traces one rejection. "Q" is not in the table, and ":x" starts like a setting but
  // "x" reads as no number. The text with a blank middle line fails on that empty line, and a line
  // holding only a label has no token.
  for (auto [keywords, message] : std::vector<std::pair<std::string, std::string>>{
           {"\xE2\x96\x81HE Q @hey", "the spotter's token table has no \"Q\" (keyword line \"\xE2\x96\x81HE Q @hey\")"},
           {"\xE2\x96\x81HE :x @hey", "the spotter's token table has no \":x\" (keyword line \"\xE2\x96\x81HE :x @hey\")"},
           {"\xE2\x96\x81HE\n\n Y", "the keyword line \"\" holds no token"},
           {" @label", "the keyword line \" @label\" holds no token"},
       }) {
    Result<void> checked = check_keyword_text(keywords, table);
    ASSERT_FALSE(checked) << keywords;
    EXPECT_EQ(checked.error().text(), message);
  }
}

// The stand-in spotter, trained vocabulary and all, in a models folder.
class StandInSpotterTest : public ::testing::Test {
 protected:
  // The folder is made once for the suite and shared through the static pointer, because training
  // the piece model and writing the transducer spawn external tools; TearDownTestSuite frees it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // These are the pieces the generated transducer yields for speech, so the spotter can hear
    // "hey morvel" in the synthesized clip written next.
    Result<void> made = testing::make_models_folder(dir_->path(), {"\xE2\x96\x81HE", "Y", "\xE2\x96\x81M", "O", "R", "VE", "L"});
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(voice::testing::speak_to_wav("hey morvel", dir_->path() / "spoken.wav"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path folder() { return dir_->path() / "kws-gigaspeech-3.3M"; }
  static TempDir* dir_;
};
TempDir* StandInSpotterTest::dir_ = nullptr;

TEST_F(StandInSpotterTest, LoadsOrSaysWhy) {
  Result<SpotterFiles> files = find_spotter_files(folder());
  ASSERT_TRUE(files) << files.error().text();
  Result<PieceModel> model = read_piece_model(folder() / "bpe.model");
  ASSERT_TRUE(model) << model.error().text();
  const std::string keywords = keyword_text({"hey morvel"}, *model, {}, true);
  EXPECT_TRUE(load_spotter(*files, {}, keywords));

  // A line whose only token is absent from the table is refused by check_keyword_text before the
  // library sees it, as is a missing token table; both come back under the same phrase.
  Result<std::unique_ptr<Spotter>> unknown = load_spotter(*files, {}, "\xE2\x96\x81ZZZ @z");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().phrase(), "the keyword spotter would not load");
  SpotterFiles no_tokens = *files;
  no_tokens.tokens = folder() / "missing.txt";
  EXPECT_EQ(load_spotter(no_tokens, {}, keywords).error().phrase(), "the keyword spotter would not load");
}

// Speech through the real gate and the real spotter: one wake as it ends,
// then nothing more from the same stream.
TEST_F(StandInSpotterTest, HearsTheWakePhraseOnce) {
  Result<SpotterFiles> files = find_spotter_files(folder());
  Result<PieceModel> model = read_piece_model(folder() / "bpe.model");
  ASSERT_TRUE(files && model);
  ListenerState state;
  Result<std::unique_ptr<Spotter>> spotter = load_spotter(*files, {}, keyword_text({"hey morvel"}, *model, {}, false));
  Result<std::unique_ptr<SpeechGate>> gate = load_speech_gate(dir_->path() / "silero-vad.onnx");
  ASSERT_TRUE(spotter && gate);
  state.spotter = std::move(*spotter);
  state.gate = std::move(*gate);
  std::optional<Wave> wave = read_wave(dir_->path() / "spoken.wav");
  ASSERT_TRUE(wave);
  std::optional<std::vector<float>> speech = to_16k(wave->samples, wave->rate);
  ASSERT_TRUE(speech);
  // The audio is 1 s of silence, then the clip followed by 2 s of silence, twice over, so each
  // utterance has quiet after it.
  std::vector<float> audio(16000, 0.0f);
  for (int i = 0; i < 2; ++i) {
    audio.insert(audio.end(), speech->begin(), speech->end());
    audio.insert(audio.end(), 32000, 0.0f);
  }
  std::vector<proto::Json> heard;
  // The audio is fed in 1600-sample chunks, 100 ms at 16 kHz. The timestamp is at / 16 ms, so at =
  // 32000 gives 2000 ms.
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, audio.size() - at);
    const Instant now = Instant{} + std::chrono::milliseconds(at / 16);
    for (proto::Json& e : detect_in_chunk(state, std::span(audio).subspan(at, n), now)) heard.push_back(std::move(e));
  }
  // Each of the two utterances yields exactly one event, and each event names the phrase.
  ASSERT_EQ(heard.size(), 2u);
  for (const proto::Json& e : heard) EXPECT_EQ(e, (proto::Json{{"event", "heard"}, {"phrase", "hey morvel"}}));
}

TEST(ResamplerTest, RatesTheLibraryIsAskedFor) {
  // A rate of 0 and one above kMaxInputRate are both refused.
  EXPECT_FALSE(LinearResampler::make(0));
  EXPECT_FALSE(LinearResampler::make(kMaxInputRate + 1));
  std::optional<LinearResampler> r = LinearResampler::make(48000);
  ASSERT_TRUE(r);
  // One second at 48 kHz should come out as about 16000 samples, and a constant input stays near
  // its value mid-stream; at 16 kHz, to_16k returns the samples unchanged.
  const std::vector<float> out = r->resample(std::vector<float>(48000, 0.5f), true);
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
  EXPECT_NEAR(out[8000], 0.5f, 0.01f);
  EXPECT_EQ(to_16k(std::vector<float>{1.0f, 2.0f}, 16000), (std::vector<float>{1.0f, 2.0f}));
}

}  // namespace
}  // namespace morvel::wake
