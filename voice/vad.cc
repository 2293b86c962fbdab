/*
 * Turns recorded audio into decisions about when a spoken request is over, in two ways. The
 * loudness gate takes one 20 ms frame per step. It learns the room level from the frames before
 * speech and counts speech once three of the last five frames beat the threshold. The speech
 * detector gathers whole 100 ms chunks of the growing recording, brings them to 16 kHz and cuts
 * 512-sample windows. It scales each window by a gain fixed from the first nine windows and asks
 * the model about each one. Both apply the same three kinds of limit, each in its own units.
 */
#include "voice/vad.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "voice/float_order.h"
#include "voice/resample.h"

namespace morvel::voice {
namespace {

// Gate decisions, in frames of 20 ms.
constexpr uint32_t kGateLongest = 750;  // 15 s
// 55 frames of 20 ms make 1.1 s of silence after speech, and 300 frames end a recording in which
// nothing loud came.
constexpr uint32_t kGateSilence = 55;   // 1.1 s
constexpr uint32_t kGateQuiet = 300;    // 6 s

// Detector decisions, in windows of 32 ms.
constexpr uint32_t kDetectorLongest = 468;
constexpr uint32_t kDetectorSilence = 34;
constexpr uint32_t kDetectorQuiet = 187;
// Nine windows of 512 samples at 16 kHz are 288 ms, and the gain aims their median RMS at 0.01.
constexpr std::size_t kCalibrationWindows = 9;
constexpr float kCalibrationTarget = 0.01f;

// Only the five newest flags count, because the bits above bit 4 are masked off before counting.
bool three_of_five(uint8_t bits) { return std::popcount(static_cast<unsigned>(bits & 0x1F)) >= 3; }

// std::round already rounds halves away from zero, as the header promises.
float round_half_away(float value) { return std::round(value); }

}  // namespace

std::string_view recording_end_text(RecordingEnd end) {
  switch (end) {
    case RecordingEnd::Finished: return "finished";
    case RecordingEnd::Quiet: return "quiet";
    case RecordingEnd::TooLong: return "too-long";
    case RecordingEnd::Stopped: return "stopped";
    case RecordingEnd::StoppedEarly: return "stopped-early";
  }
  // Reached only for a value outside the five enumerators.
  return "finished";
}

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

float meter_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  // Example: a steady 0.01 has RMS 0.01, and sqrt(0.03) ≈ 0.1732 is reported as 0.17. Any RMS of a
  // third or more is capped at 1.
  const float level = std::min(std::sqrt(3.0f * rms(samples)), 1.0f);
  return round_half_away(level * 100.0f) / 100.0f;
}

// Minimum and maximum here take the other operand when one is NaN.
float LoudnessGate::threshold() const {
  const float before = std::fmax(kSpeechFactor * room_, kFloor);
  // Before speech the threshold follows twice the quietest frame so far, but never drops below the
  // floor.
  if (!heard_) return before;
  // After speech the threshold may drop to 1.5 times a loud calibration
  // frame (the third loudest), so a speaker who started at once is not held
  // to a threshold set by their own voice.
  float hold = std::numeric_limits<float>::max();
  if (!history_.empty()) {
    std::vector<float> sorted = history_;
    std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return total_less(b, a); });
    // Index 2 is the third loudest frame. With fewer than three calibration frames, the quietest
    // of them stands in.
    hold = sorted[std::min<std::size_t>(2, sorted.size() - 1)];
  }
  // Example: with room 0.001 and every calibration frame at 0.001, before is 0.002 and 1.5 × hold
  // is 0.0015, so 0.0015 applies after speech.
  return std::fmax(std::fmin(kHoldFactor * hold, before), kFloor);
}

std::optional<RecordingEnd> LoudnessGate::step(std::span<const float> frame) {
  float sum = 0.0f;
  for (float s : frame) sum += s * s;
  // An empty frame reads as level 0, which also pulls the room down to 0.
  const float level = frame.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(frame.size()));
  ++frames_;
  if (!heard_) {
    // The room keeps tracking the quietest level until speech is heard. If every frame so far was
    // loud, the threshold stays high.
    room_ = std::fmin(room_, level);
    // The first 15 frames only feed the history and the room. They never count as loud and leave
    // loudest_ untouched.
    if (frames_ <= kCalibrationFrames) {
      history_.push_back(level);
      return std::nullopt;
    }
  }
  loudest_ = std::fmax(loudest_, level);
  const bool loud = level > threshold();
  bits_ = static_cast<uint8_t>(((bits_ << 1) | (loud ? 1 : 0)) & 0x1F);
  if (three_of_five(bits_)) {
    heard_ = true;
    // Any confirmation of speech restarts the silence count, and heard_ never returns to false.
    silent_ = 0;
  } else if (heard_) {
    // Counting starts with the first frame after which fewer than three of the five are loud.
    ++silent_;
  }
  // The length limit is checked first, so at 750 frames it wins over a silence end in the same
  // step.
  if (frames_ >= kGateLongest) return heard_ ? RecordingEnd::TooLong : RecordingEnd::Quiet;
  if (heard_ && silent_ >= kGateSilence) return RecordingEnd::Finished;
  if (!heard_ && frames_ >= kGateQuiet) return RecordingEnd::Quiet;
  return std::nullopt;
}

std::string LoudnessGate::levels_text() const {
  // A gate that has seen no frame still holds the max sentinel, which is reported as 0.
  const float room = room_ == std::numeric_limits<float>::max() ? 0.0f : room_;
  // This is the pre-speech formula; the lower hold that threshold() may apply after speech does
  // not appear in the text.
  const float threshold = std::fmax(kSpeechFactor * room, kFloor);
  char text[160];
  std::snprintf(text, sizeof text, "room %.5f, loudest %.5f, threshold %.5f", static_cast<double>(room),
                static_cast<double>(loudest_), static_cast<double>(threshold));
  return text;
}

std::optional<RecordingEnd> SpeechDetector::feed(std::span<const float> recording, uint32_t rate) {
  // Example: 44100 Hz gives chunks of 4410 samples, and any rate below 10 still gives chunks of
  // one sample.
  const std::size_t chunk = std::max<std::size_t>(rate / 10, 1);
  // `recording` must be the whole recording so far and never shorter than on an earlier call,
  // since chunk_done_ indexes into it.
  while (recording.size() - chunk_done_ >= chunk) {
    const std::vector<float> converted = resample_to_16k(recording.subspan(chunk_done_, chunk), rate);
    pending_.insert(pending_.end(), converted.begin(), converted.end());
    chunk_done_ += chunk;
  }
  std::size_t used = 0;
  std::optional<RecordingEnd> end;
  // Stopping at the first end leaves any later windows unjudged; they are dropped below.
  while (!end && pending_.size() - used >= kWindow) {
    end = window_step(std::span<const float>(pending_).subspan(used, kWindow));
    used += kWindow;
  }
  if (end) {
    pending_.clear();
  } else {
    // Without an end, only the judged samples go and a tail under 512 samples waits. Example at 16
    // kHz: ten chunks give 16000 samples, which make 31 windows with 128 samples left over.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  return end;
}

std::optional<RecordingEnd> SpeechDetector::window_step(std::span<const float> window) {
  if (gain_) {
    std::vector<float> scaled(window.begin(), window.end());
    for (float& s : scaled) s *= *gain_;
    return judge(scaled);
  }
  calibration_.insert(calibration_.end(), window.begin(), window.end());
  // Nothing is judged until nine windows have come, so the first decision can arrive only with the
  // ninth window.
  if (calibration_.size() < kCalibrationWindows * kWindow) return std::nullopt;
  // The median window level of the first 288 ms sets a gain that brings a
  // quiet microphone up to where the model was trained.
  std::vector<float> levels;
  for (std::size_t w = 0; w < kCalibrationWindows; ++w)
    levels.push_back(rms(std::span<const float>(calibration_).subspan(w * kWindow, kWindow)));
  std::sort(levels.begin(), levels.end(), total_less);
  // Index 4 of the nine sorted levels is their median.
  const float median = levels[4];
  // Examples: a median of 0.001 gives a gain of 10. A median of 0.2 gives 0.05, which is raised to
  // 1. A median of 0.00001 gives 1000, which is capped at 32. A zero median leaves the gain at 1.
  gain_ = median <= 0.0f ? 1.0f : std::clamp(kCalibrationTarget / median, 1.0f, 32.0f);
  for (float& s : calibration_) s *= *gain_;
  std::optional<RecordingEnd> end;
  // The held windows are judged in arrival order, now scaled, and an end among them keeps the rest
  // from being judged.
  for (std::size_t w = 0; w < kCalibrationWindows && !end; ++w)
    end = judge(std::span<const float>(calibration_).subspan(w * kWindow, kWindow));
  // Assigning {} releases the storage; from now on the gain branch above takes every window.
  calibration_ = {};
  return end;
}

std::optional<RecordingEnd> SpeechDetector::judge(std::span<const float> window) {
  const float p = model_(window);
  // A window counts as speech at 0.5 before speech was heard and at 0.35 after, so a softer voice
  // keeps the recording going.
  const bool speech = p >= (heard_ ? 0.35f : 0.5f);
  bits_ = static_cast<uint8_t>(((bits_ << 1) | (speech ? 1 : 0)) & 0x1F);
  if (three_of_five(bits_)) heard_ = true;
  if (heard_) {
    // Silence after speech is judged on the four newest flags. A window counts as silent when at
    // most one of them is set; otherwise the count restarts.
    if (std::popcount(static_cast<unsigned>(bits_ & 0xF)) <= 1) {
      ++silent_;
    } else {
      silent_ = 0;
    }
  }
  // The windows held back during calibration are counted here too, as each is judged.
  ++windows_;
  if (windows_ >= kDetectorLongest) return heard_ ? RecordingEnd::TooLong : RecordingEnd::Quiet;
  if (heard_ && silent_ >= kDetectorSilence) return RecordingEnd::Finished;
  if (!heard_ && windows_ >= kDetectorQuiet) return RecordingEnd::Quiet;
  return std::nullopt;
}

void SpeechDetector::release() {
  pending_ = {};
  calibration_ = {};
}

}  // namespace morvel::voice
