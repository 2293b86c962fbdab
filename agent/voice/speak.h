// Spoken output: short texts (summaries, answers) are spoken by the speech
// helper, one text per helper process. The speaker keeps at most one helper,
// started ahead of need where it can so that speech starts at once, hands it
// its text, stops it on request and relays its progress as "speech" events.
//
//   auto speaker = new_speaker(out, models, runtime, listener);
//   prepare_speaker(speaker);              // models load while the search runs
//   speak_text(speaker, "Found 12 photos");
//   stop_speaking(*speaker);
//
// While it speaks, the wake helper must not take the computer's own voice for
// the user's: when the wake helper cancels echo (and MORVEL_HALF_DUPLEX is
// not "1") every played block is forwarded to it as its echo reference;
// otherwise wake listening is paused from "speaking" to the helper's end.
//
// Lock order: "speak state" before "listen state", never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/voice/listen.h"
#include "core/channel.h"
#include "core/fd.h"
#include "proto/message.h"

namespace morvel::agent {

// Never carries anything: its senders' end tells that a session is over.
struct SessionEnded {};

// The speech helper the speaker holds.
struct HeldSpeech {
  Receiver<SessionEnded> ended;  // closes when the helper's session has finished
  uint64_t id = 0;
  OwnedFd input;                 // its standard input
  bool used = false;             // its one line has been written
};

struct SpeakState {
  std::optional<HeldSpeech> helper;
};

struct Speaker {
  proto::OutputSender out;
  std::filesystem::path models;
  std::filesystem::path runtime;
  std::shared_ptr<WakeListener> listener;

  std::mutex lock;  // "speak state"
  SpeakState state;

  std::atomic<uint64_t> ids{1};  // the next helper's id
};

std::shared_ptr<Speaker> new_speaker(proto::OutputSender out, std::filesystem::path models,
                                     std::filesystem::path runtime, std::shared_ptr<WakeListener> listener);

// Starts a helper ahead of need when none is held and the speech models are
// all there; a failed start leaves the slot empty.
void prepare_speaker(const std::shared_ptr<Speaker>& speaker);
// Whether the text (as one line: CR and LF become spaces) was handed to a
// helper. A helper that already spoke is retired and a fresh one started.
bool speak_text(const std::shared_ptr<Speaker>& speaker, std::string_view text);
// Stops the held helper, if any; nothing is published for it.
void stop_speaking(Speaker& speaker);

// For a voice search that needs the microphone: stops a helper that has been
// given its text and waits at most `limit` for its session to end. A helper
// prepared but not yet used is left alone.
enum class SummaryStop { NoneSpeaking, Stopped, NotInTime };
SummaryStop stop_summary(Speaker& speaker, std::chrono::milliseconds limit);

}  // namespace morvel::agent
