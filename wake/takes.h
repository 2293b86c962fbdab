// Cutting an enrolment's audio into takes: stretches of speech the speech
// gate finds, with the half second before them, ended by 0.6 s of silence
// or after about 5 s, and kept when they hold at least 0.4 s of speech
// (neither the half second before nor the silence after counts).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "wake/gate.h"

namespace morvel::wake {

inline constexpr std::size_t kTakePreRoll = 8000;
inline constexpr std::size_t kTakeSilence = 9600;   // 0.6 s ends a take
inline constexpr std::size_t kTakeLongest = 79488;  // a take held this much before a window ends
inline constexpr std::size_t kTakeShortest = 6400;  // 0.4 s of speech

class TakeCutter {
 public:
  explicit TakeCutter(SpeechGate& gate) : gate_(gate) {}

  // 16 kHz samples in; the takes they complete, in order.
  std::vector<std::vector<float>> feed(std::span<const float> samples);

 private:
  std::optional<std::vector<float>> window(std::span<const float> window);

  SpeechGate& gate_;
  std::vector<float> buffer_;             // short of a window
  std::deque<float> pre_roll_;            // recent non-speech
  std::optional<std::vector<float>> segment_;
  std::size_t lead_ = 0;                  // the pre-roll at the segment's start
  std::size_t trailing_ = 0;              // silence at the segment's end
};

}  // namespace morvel::wake
