/*
 * Checks the level formulas, the end texts and the decisions of both detectors without a real
 * model. The gate is fed synthetic 320-sample frames, and the speech detector gets a scripted
 * model that answers by window number. The expected counts follow from the limits in the
 * detectors, such as a quiet end after 300 frames or 187 windows.
 */
#include "voice/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

namespace morvel::voice {
namespace {

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

// A sine at `hz` sampled at `rate`, with its phase starting at zero on every call.
std::vector<float> sine(std::size_t n, float amplitude, uint32_t rate = 16000, double hz = 440) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

TEST(MeterLevel, Readings) {
  struct Case {
    std::vector<float> samples;
    float level;
  };
  // Traced: a full-scale sine has RMS 0.707, so sqrt(3 × 0.707) is over 1 and caps at 1. A
  // constant 0.0001 gives sqrt(0.0003) ≈ 0.0173, rounded to 0.02. A constant −0.5 also caps at 1,
  // since squaring drops the sign.
  for (const Case& c : {Case{sine(16000, 1.0f), 1.0f}, Case{constant(100, 0.01f), 0.17f},
                        Case{constant(100, 0.0001f), 0.02f}, Case{constant(100, 0.0f), 0.0f}, Case{{}, 0.0f},
                        Case{constant(3, -0.5f), 1.0f}}) {
    EXPECT_FLOAT_EQ(meter_level(c.samples), c.level) << c.samples.size();
  }
  // The events carry the rounded 32-bit value.
  EXPECT_EQ(meter_level(constant(10, 0.01f)), std::round(std::sqrt(0.03f) * 100.0f) / 100.0f);
}

TEST(RecordingEnd, Texts) {
  EXPECT_EQ(recording_end_text(RecordingEnd::Finished), "finished");
  EXPECT_EQ(recording_end_text(RecordingEnd::Quiet), "quiet");
  EXPECT_EQ(recording_end_text(RecordingEnd::TooLong), "too-long");
  EXPECT_EQ(recording_end_text(RecordingEnd::Stopped), "stopped");
  EXPECT_EQ(recording_end_text(RecordingEnd::StoppedEarly), "stopped-early");
}

// Runs the gate over frames of 320 samples made by `frame(i)` until it
// decides; the frame count and the end.
struct GateRun {
  uint32_t frames = 0;
  std::optional<RecordingEnd> end;
};
template <typename F>
GateRun run_gate(LoudnessGate& gate, F frame, uint32_t limit = 2000) {
  GateRun run;
  while (!run.end && run.frames < limit) run.end = gate.step(frame(run.frames++));
  return run;
}

TEST(LoudnessGate, Decisions) {
  struct Case {
    const char* name;
    std::function<std::vector<float>(uint32_t)> frame;
    uint32_t frames;
    RecordingEnd end;
  };
  // Zeros keep the threshold at the floor of 0.0001, so nothing is loud and the quiet limit ends
  // the run at 300 frames.
  const auto quiet = [](uint32_t) { return constant(320, 0.0f); };
  // A quiet room, then loud sound that never stops.
  const auto loud = [](uint32_t i) { return i < 15 ? constant(320, 0.001f) : sine(320, 0.5f); };
  // Room noise, one second of speech from frame 30, then room noise again.
  const auto spoken = [](uint32_t i) { return i >= 30 && i < 80 ? sine(320, 0.3f) : constant(320, 0.001f); };
  // Traced for spoken: frames 30 to 79 are loud, and frames 80 and 81 still leave three of five
  // loud. Frame 82 is the first silent one, so the 55th silent frame is frame 136, the 137th step.
  // The endless sine is heard soon after frame 15, never falls silent, and hits the 750-frame
  // limit.
  for (const Case& c : {Case{"zeros", quiet, 300, RecordingEnd::Quiet},
                        Case{"continuous loud sound", loud, 750, RecordingEnd::TooLong},
                        Case{"speech then silence", spoken, 80 + 2 + 55, RecordingEnd::Finished}}) {
    LoudnessGate gate;
    const GateRun run = run_gate(gate, c.frame);
    EXPECT_EQ(run.frames, c.frames) << c.name;
    EXPECT_EQ(run.end, c.end) << c.name;
  }
}

TEST(LoudnessGate, FirstFifteenFramesNeverCountAsLoud) {
  LoudnessGate gate;
  // A 0.9 sine has RMS about 0.64. During calibration it sets the room, so the threshold becomes
  // about 1.27, which the same sine can never pass.
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(gate.step(sine(320, 0.9f)));
  EXPECT_FALSE(gate.heard());
  // The room was measured loud, so the same sound is not speech afterwards.
  for (int i = 0; i < 10; ++i) gate.step(sine(320, 0.9f));
  EXPECT_FALSE(gate.heard());
}

TEST(LoudnessGate, LevelsText) {
  LoudnessGate silent;
  // Runs to the quiet end at 300 frames of zeros: room 0 prints as 0, and the threshold prints as
  // the floor.
  run_gate(silent, [](uint32_t) { return constant(320, 0.0f); });
  EXPECT_EQ(silent.levels_text(), "room 0.00000, loudest 0.00000, threshold 0.00010");
  LoudnessGate fresh;
  EXPECT_EQ(fresh.levels_text(), "room 0.00000, loudest 0.00000, threshold 0.00010");
  LoudnessGate room;
  // Stops after 40 frames. The 0.25 frames were heard as speech, but the text still shows the
  // pre-speech threshold of 2 × 0.002.
  run_gate(room, [](uint32_t i) { return constant(320, i < 20 ? 0.002f : 0.25f); }, 40);
  EXPECT_EQ(room.levels_text(), "room 0.00200, loudest 0.25000, threshold 0.00400");
}

// A model that answers from a script of probabilities, one per window.
SpeechDetector scripted(std::function<float(uint32_t)> probability, uint32_t* calls = nullptr) {
  // The counter lives in a shared_ptr, so every copy of the lambda advances the same count. When
  // `calls` is given, it is updated after each call.
  auto count = std::make_shared<uint32_t>(0);
  return SpeechDetector([probability, count, calls](std::span<const float>) {
    const float p = probability((*count)++);
    if (calls) *calls = *count;
    return p;
  });
}

TEST(SpeechDetector, Decisions) {
  struct Case {
    const char* name;
    std::function<float(uint32_t)> p;
    uint32_t windows;
    RecordingEnd end;
  };
  for (const Case& c : {
           // Silence ends as quiet at 187 windows. Continuous 0.9 is heard by the third window and
           // cut off at 468.
           Case{"silent", [](uint32_t) { return 0.0f; }, 187, RecordingEnd::Quiet},
           Case{"continuous speech", [](uint32_t) { return 0.9f; }, 468, RecordingEnd::TooLong},
           // Speech from window 20 to 59; after it, 34 windows with at most
           // one of the newest four flags set.
           Case{"speech then silence", [](uint32_t i) { return i >= 20 && i < 60 ? 0.9f : 0.1f; }, 60 + 3 + 34 - 1,
                RecordingEnd::Finished},
           // Once speech was heard, 0.4 still counts as speech.
           Case{"quieter speech after the start", [](uint32_t i) { return i < 20 ? 0.6f : 0.4f; }, 468,
                RecordingEnd::TooLong},
           Case{"0.4 alone never starts speech", [](uint32_t) { return 0.4f; }, 187, RecordingEnd::Quiet},
       }) {
    SpeechDetector detector = scripted(c.p);
    // A constant 0.01 window has a median RMS of 0.01, so the calibration gain is 1 and the script
    // alone decides.
    const std::vector<float> window(512, 0.01f);
    std::optional<RecordingEnd> end;
    uint32_t windows = 0;
    // The bound of 1000 steps stops a case that would never end.
    while (!end && windows < 1000) {
      end = detector.window_step(window);
      ++windows;
    }
    // windows() counts the judged windows, the nine calibration windows included.
    EXPECT_EQ(detector.windows(), c.windows) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

TEST(SpeechDetector, CalibrationGainFromTheMedianWindow) {
  struct Case {
    float level;
    float gain;
  };
  // Gains traced: 0.01/0.001 = 10. A zero level keeps 1. 0.01/0.2 = 0.05 is raised to 1.
  // 0.01/0.00001 = 1000 is capped at 32.
  for (const Case& c : {Case{0.001f, 10.0f}, Case{0.0f, 1.0f}, Case{0.2f, 1.0f}, Case{0.00001f, 32.0f}}) {
    std::vector<float> seen;
    SpeechDetector detector([&seen](std::span<const float> w) {
      // Records the first sample of every window the model sees, to check the scaling.
      seen.push_back(w[0]);
      return 0.0f;
    });
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(detector.window_step(constant(512, c.level)));
    EXPECT_TRUE(seen.empty()) << "windows are held back until the gain is known";
    // The ninth window fixes the gain and sends all nine held windows to the model at once.
    detector.window_step(constant(512, c.level));
    ASSERT_TRUE(detector.gain());
    EXPECT_NEAR(*detector.gain(), c.gain, c.gain * 1e-5f) << c.level;
    detector.window_step(constant(512, c.level));
    // Nine windows from calibration, plus one that went straight through with the gain.
    ASSERT_EQ(seen.size(), 10u);
    for (float s : seen) EXPECT_NEAR(s, c.level * c.gain, c.level * c.gain * 1e-5f);
  }
}

TEST(SpeechDetector, FeedCutsChunksOfAHundredMillisecondsIntoWindows) {
  for (uint32_t rate : {16000u, 44100u, 48000u}) {
    uint32_t calls = 0;
    SpeechDetector detector = scripted([](uint32_t) { return 0.0f; }, &calls);
    std::vector<float> recording;
    // 1.05 s in blocks of 10 ms: ten whole chunks (1 s at 16 kHz) make 31
    // windows, the last 0.05 s waits for its chunk to complete.
    for (int block = 0; block < 105; ++block) {
      // 10 ms at the given rate; each call hands over the whole recording so far.
      const std::vector<float> more = sine(rate / 100, 0.1f, rate);
      recording.insert(recording.end(), more.begin(), more.end());
      ASSERT_FALSE(detector.feed(recording, rate));
    }
    // At 16 kHz, ten chunks give 16000 samples, which make 31 windows of 512 with 128 samples left
    // over. The same counts at 44.1 and 48 kHz show their chunks resample to the same 16 kHz
    // length.
    EXPECT_EQ(calls, 31u) << rate;
    EXPECT_EQ(detector.windows(), 31u) << rate;
  }
}

TEST(SpeechDetector, QuietAfterAboutSixSecondsOfSilence) {
  SpeechDetector detector = scripted([](uint32_t) { return 0.0f; });
  std::vector<float> recording;
  std::optional<RecordingEnd> end;
  int blocks = 0;
  while (!end && blocks < 2000) {
    // 441 samples are 10 ms, so a 4410-sample chunk completes every tenth block.
    recording.resize(recording.size() + 441, 0.0f);  // 10 ms at 44.1 kHz
    end = detector.feed(recording, 44100);
    ++blocks;
  }
  EXPECT_EQ(end, RecordingEnd::Quiet);
  EXPECT_EQ(detector.windows(), 187u);
  // Traced: 187 × 512 = 95744 samples at 16 kHz. 59 chunks of 1600 give 94400, which is too few,
  // while 60 give 96000, so the end comes with block 600.
  EXPECT_EQ(blocks, 600) << "187 windows of 16 kHz audio arrive with the 60th 100 ms chunk";
}

}  // namespace
}  // namespace morvel::voice
