// Deciding when a spoken request is over. Two detectors watch the same
// recording: the `LoudnessGate` (20 ms frame levels against a threshold
// drawn from the quietest frames), which always runs, and the
// `SpeechDetector` (a recurrent voice-activity model on 32 ms windows at
// 16 kHz), which decides instead whenever it could be loaded. Also the level
// formula the recording and the meter report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morvel::voice {

enum class RecordingEnd {
  Finished,      // speech, then enough silence
  Quiet,         // no speech within the quiet limit
  TooLong,       // the length limit after speech
  Stopped,       // "stop" after speech
  StoppedEarly,  // "stop" before any speech
};

// "finished", "quiet", "too-long", "stopped", "stopped-early".
std::string_view recording_end_text(RecordingEnd end);

// sqrt(sum of squares / count), in single precision; 0 for nothing.
float rms(std::span<const float> samples);

// The level the events carry: round(min(sqrt(3 × RMS), 1) × 100) / 100,
// rounding half away from zero; 0 for nothing.
float meter_level(std::span<const float> samples);

// Compares 20 ms frame levels with a threshold twice the quietest level
// heard before speech. Speech is three loud frames of the last five.
class LoudnessGate {
 public:
  static constexpr float kSpeechFactor = 2.0f;
  static constexpr float kHoldFactor = 1.5f;
  static constexpr float kFloor = 0.0001f;
  static constexpr uint32_t kCalibrationFrames = 15;

  // One frame of `frame_len` samples; an end when one is decided.
  std::optional<RecordingEnd> step(std::span<const float> frame);

  bool heard() const { return heard_; }
  uint32_t frames() const { return frames_; }

  // The "levels" text of the "heard" event: "room R, loudest L, threshold T",
  // each with five decimals.
  std::string levels_text() const;

  // Lets go of the calibration history once the recording has ended.
  void release() { history_ = {}; }

 private:
  float threshold() const;

  uint32_t frames_ = 0;
  float room_ = std::numeric_limits<float>::max();
  float loudest_ = 0.0f;
  std::vector<float> history_;  // levels of frames 1 to 15
  uint8_t bits_ = 0;            // loud flags of the last five frames, newest in bit 0
  uint32_t silent_ = 0;         // frames since speech was last confirmed
  bool heard_ = false;
};

// The speech detector's decisions over 512-sample windows at 16 kHz. The
// model itself (one window in, the probability of speech out, its recurrent
// state kept inside) is handed in, so the decisions can be checked on their
// own.
class SpeechDetector {
 public:
  static constexpr std::size_t kWindow = 512;
  using Model = std::function<float(std::span<const float> window)>;

  explicit SpeechDetector(Model model) : model_(std::move(model)) {}

  // Takes the recording so far (`rate` Hz): every further whole 100 ms is
  // brought to 16 kHz and cut into windows, each judged in turn. An end
  // stops the pass; the windows left over are dropped.
  std::optional<RecordingEnd> feed(std::span<const float> recording, uint32_t rate);

  // One window: calibration of the gain over the first nine, then the model.
  std::optional<RecordingEnd> window_step(std::span<const float> window);

  bool heard() const { return heard_; }
  uint32_t windows() const { return windows_; }
  std::optional<float> gain() const { return gain_; }

  // Lets go of the buffers once the recording has ended.
  void release();

 private:
  std::optional<RecordingEnd> judge(std::span<const float> window);

  Model model_;
  std::vector<float> pending_;      // 16 kHz samples not yet cut into windows
  std::size_t chunk_done_ = 0;      // device samples already resampled
  std::vector<float> calibration_;  // up to nine windows held back before the gain is known
  std::optional<float> gain_;
  uint8_t bits_ = 0;
  uint32_t silent_ = 0;
  bool heard_ = false;
  uint32_t windows_ = 0;
};

// Loads the voice-activity model with the inference runtime in
// `runtime_folder` (one intra-op thread) and makes a detector of it. Models
// in two layouts load: inputs "x", "h", "c" with outputs "prob", "new_h",
// "new_c", and inputs "input", "sr" (16000), "h", "c" with outputs "output",
// "hn", "cn"; states [2, 1, 64] in both. Any other model is refused here.
Result<SpeechDetector> load_speech_detector(const std::filesystem::path& model,
                                            const std::filesystem::path& runtime_folder);

}  // namespace morvel::voice
