// The second check's part of the listening state: what it needs to turn a
// spotter hit into "heard" or "refused", and the check that waits for the
// words following a phrase.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wake/clock.h"
#include "wake/guard.h"
#include "wake/transcriber.h"

namespace morvel::wake {

// A phrase accepted by the first stage, waiting for what follows it.
struct PendingCheck {
  std::string phrase;          // the phrase match_heard_phrase found
  std::string text;            // the transcript of the phrase window
  std::vector<float> audio;    // the hit's audio, then every chunk since
  Instant hit_time;
  Instant deadline;            // hit time + 5 s
  uint32_t speech_windows = 0; // speech windows since the acceptance
  float distance = 0.0f;
  float score = 0.0f;
};

struct CheckPart {
  std::optional<std::filesystem::path> guard_model;  // --guard; absent: every hit is heard at once
  bool measuring = false;                             // --wav: the model stays loaded between decisions
  std::vector<PhraseGuard> guards;                    // one per listening phrase
  std::unique_ptr<Transcriber> transcriber;           // the model slot
  std::optional<PendingCheck> waiting;
};

}  // namespace morvel::wake
