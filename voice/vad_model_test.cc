// The speech detector's model through the real inference runtime: the
// published legacy voice-activity file, and small generated models.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/temp_dir.h"
#include "voice/testing/material.h"
#include "voice/vad.h"

namespace morvel::voice {
namespace {

using morvel::testing::TempDir;

// The runtime folder is the one holding the configured runtime library.
const std::filesystem::path kRuntime = std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path();

// Runs a loaded detector over a recording and gives its end and window count.
struct Outcome {
  std::optional<RecordingEnd> end;
  // Read after the loop, so it reflects every window judged up to the end.
  bool heard = false;
};

Outcome detect(SpeechDetector& detector, const std::vector<float>& x16k) {
  Outcome out;
  std::vector<float> recording;
  // Grows the recording by 10 ms (160 samples) at a time and feeds the whole of it each time, as
  // feed expects. The loop stops at the first end.
  for (std::size_t at = 0; at < x16k.size() && !out.end; at += 160) {
    recording.insert(recording.end(), x16k.begin() + static_cast<std::ptrdiff_t>(at),
                     x16k.begin() + static_cast<std::ptrdiff_t>(std::min(at + 160, x16k.size())));
    out.end = detector.feed(recording, 16000);
  }
  out.heard = detector.heard();
  return out;
}

std::vector<float> speech_then_silence(const std::filesystem::path& scratch, float silence_seconds) {
  Result<std::vector<int16_t>> speech = testing::spoken("show me photos of the beach from last summer", 16000, 1, scratch);
  EXPECT_TRUE(speech) << speech.error().text();
  // Half a second of silence leads in before the speech.
  std::vector<float> x(8000, 0.0f);
  // The int16 samples are scaled into [-1, 1) by 32768, and a failed synthesis leaves only the two
  // silences.
  for (int16_t s : speech.value_or(std::vector<int16_t>{})) x.push_back(s / 32768.0f);
  // Three seconds of trailing silence is well over the 34 windows of about 1.09 s that the silence
  // end needs.
  x.resize(x.size() + static_cast<std::size_t>(silence_seconds * 16000), 0.0f);
  return x;
}

TEST(SpeechDetectorModel, BothLayoutsHearSpeechAndItsEnd) {
  TempDir dir;
  const std::string energy = dir.file("energy.onnx");
  ASSERT_TRUE(testing::make_vad_model("energy", energy));
  // Each model goes through the same recording in a detector of its own, so neither shares states
  // with the other.
  for (const std::string& model : {std::string(MORVEL_SILERO_VAD_LEGACY), energy}) {
    Result<SpeechDetector> detector = load_speech_detector(model, kRuntime);
    ASSERT_TRUE(detector) << detector.error().text();
    const Outcome out = detect(*detector, speech_then_silence(dir.path(), 3.0f));
    EXPECT_TRUE(out.heard) << model;
    EXPECT_EQ(out.end, RecordingEnd::Finished) << model;
  }
}

TEST(SpeechDetectorModel, SilenceIsQuiet) {
  Result<SpeechDetector> detector = load_speech_detector(MORVEL_SILERO_VAD_LEGACY, kRuntime);
  ASSERT_TRUE(detector) << detector.error().text();
  // Seven seconds of zeros; the quiet end comes at 187 windows, about 5.98 s, before the audio
  // runs out.
  const Outcome out = detect(*detector, std::vector<float>(16000 * 7, 0.0f));
  EXPECT_FALSE(out.heard);
  EXPECT_EQ(out.end, RecordingEnd::Quiet);
  EXPECT_EQ(detector->windows(), 187u);
}

TEST(SpeechDetectorModel, RefusesModelsItCannotRun) {
  TempDir dir;
  struct Case {
    std::string kind;
    std::string error;  // the innermost cause
  };
  // Each generated model fails a different check: names that fit no layout, a state of the wrong
  // shape, and a missing probability output.
  for (const Case& c : {Case{"other-layout", "its inputs \"audio\", \"state_h\", \"state_c\" and outputs \"score\", "
                                             "\"next_h\", \"next_c\" are not those of a known voice-activity model"},
                        Case{"small-state", "the model's input \"h\" is [2, 1, 32], not a float tensor of the expected shape"},
                        Case{"no-prob", "the model has no output \"prob\""}}) {
    const std::string path = dir.file(c.kind + ".onnx");
    ASSERT_TRUE(testing::make_vad_model(c.kind, path));
    Result<SpeechDetector> detector = load_speech_detector(path, kRuntime);
    ASSERT_FALSE(detector) << c.kind;
    // The whole text is the loading phrase, a colon, then the innermost cause.
    EXPECT_EQ(detector.error().text(), "loading " + path + ": " + c.error);
  }
  // A missing file fails when the session opens, and only the outer phrase is checked.
  Result<SpeechDetector> missing = load_speech_detector(dir.file("missing.onnx"), kRuntime);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().phrase(), "loading " + dir.file("missing.onnx"));
}

}  // namespace
}  // namespace morvel::voice
