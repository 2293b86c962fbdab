// The heart of the wake helper: one chunk of 16 kHz audio at a time, the
// echo of the computer's own speech is taken out, the speech gate decides
// which 32 ms windows hold speech, speech (with the half second before it)
// reaches the keyword spotter, and each keyword the spotter reports becomes
// a hit for the second check. The same detection serves the live
// microphone and the measuring mode's files.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/message.h"
#include "wake/check_state.h"
#include "wake/clock.h"
#include "wake/echo.h"
#include "wake/gate.h"
#include "wake/spotter.h"

namespace morvel::wake {

inline constexpr std::size_t kPreRoll = 8000;      // 0.5 s before speech reaches the spotter
inline constexpr std::size_t kGuardRing = 48000;   // 3 s of what the spotter heard, for the check
inline constexpr auto kHangOver = std::chrono::milliseconds(600);
inline constexpr auto kCheckDelay = std::chrono::milliseconds(300);

struct PendingHit {
  std::string phrase;
  float score = 0.0f;
  Instant due;
};

// A hit handed to the second check.
struct DueHit {
  std::string phrase;
  std::vector<float> audio;  // the guard ring when the hit fell due; empty without a check
  float score = 0.0f;
};

// Owned by the listening thread; sizes in samples at 16 kHz.
struct ListenerState {
  EchoPart echo;
  std::vector<float> gate_buffer;         // processed samples short of a window
  std::deque<float> pre_roll;             // the latest non-speech samples
  std::deque<float> guard_ring;           // with a check: the latest samples fed to the spotter
  std::vector<PendingHit> pending;        // with a check: hits waiting for their due time
  std::optional<Instant> speaking_until;  // present while speech goes on
  std::optional<Instant> last_speech;
  uint32_t speech_windows = 0;
  std::optional<Duration> check_delay;    // 0.3 s with a check
  std::unique_ptr<Spotter> spotter;
  std::unique_ptr<SpeechGate> gate;
  bool ungated = false;                   // measuring with --ungated: every window is speech
  CheckPart check;
};

// The events one chunk produces, in order.
std::vector<proto::Json> detect_in_chunk(ListenerState& state, std::span<const float> samples, Instant now);

// Back to a fresh listening state (a pause, the next measured file); the
// models survive.
void reset_listener(ListenerState& state);

// Moves pending hits that have fallen due (all of them with `all`) to `due`.
void take_due_hits(ListenerState& state, Instant now, bool all, std::vector<DueHit>& due);

// The "score" member of a keyword result's JSON text; 0 when there is none.
float keyword_score(std::string_view json);

}  // namespace morvel::wake
