// Enrolment of a wake phrase: the wake helper runs in its enrolment mode for
// one phrase while the user says it a few times; its progress goes to the
// clients as "enrol" events, what it learnt is saved (behind the write gate)
// as the phrase's enrolment record, and listening restarts to use it.
//
//   auto enroller = new_enroller(voice, index_path, write_gate);
//   if (auto reason = start_enrolment(*enroller, "open sesame")) ... "busy", "model", "voice-model", "helper"
//   cancel_enrolment(*enroller);
//
// One enrolment runs at a time. Wake listening is paused once while it runs
// and resumed once at its end, whatever the outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/upkeep/write_gate.h"
#include "agent/voice/listen.h"
#include "agent/voice/voice_helpers.h"
#include "proto/message.h"

namespace morvel::agent {

struct VoiceControl;

// The running enrolment helper's input with the enrolment it belongs to, so
// that an ending session takes out only its own: a cancelled enrolment's
// session never closes or reports for a newer one.
struct HeldEnrolment {
  uint64_t generation = 0;
  OwnedFd input;  // its standard input
};

struct EnrolState {
  std::optional<HeldEnrolment> helper;
  uint64_t generations = 0;  // the last enrolment's number
};

struct Enroller {
  proto::OutputSender out;
  std::filesystem::path models;
  std::filesystem::path runtime;
  std::filesystem::path index_path;
  std::shared_ptr<WakeListener> listener;
  // The shared voice settings live in voice control, which outlives every
  // request but not necessarily a session thread: a save finding it gone
  // fails like a save to an index that will not open.
  std::weak_ptr<VoiceControl> voice;
  std::shared_ptr<WriteGate> gate;

  std::mutex lock;  // "enrol state"
  EnrolState state;
};

// Takes the channel, folders and listener from voice control.
std::shared_ptr<Enroller> new_enroller(const std::shared_ptr<VoiceControl>& voice, std::filesystem::path index_path,
                                       std::shared_ptr<WriteGate> gate);

// None when the enrolment started; else "busy", "model", "voice-model" or
// "helper".
std::optional<std::string> start_enrolment(const std::shared_ptr<Enroller>& enroller, const std::string& phrase);
// Whether an enrolment was running; it is told to stop and publishes nothing
// more.
bool cancel_enrolment(Enroller& enroller);

}  // namespace morvel::agent
