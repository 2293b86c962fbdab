// What a heard wake phrase and a spoken request make the agent do. Two
// callbacks, installed into voice control at start-up, hold the decisions:
// the wake handler (a phrase alone starts a voice search; words after it
// become a command at once) and the heard handler (a finished request opens
// the window with it, or stops listening or speaking).
//
//   install_voice_handlers(voice, presence, index_path, write_gate);
//   ... the request loop runs ...
//   clear_voice_handlers(*voice);
//
// Both callbacks run on the helper-reading thread that produced the words,
// outside every lock of voice control.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/companion/presence.h"
#include "agent/upkeep/write_gate.h"
#include "agent/voice/voice.h"
#include "proto/message.h"
#include "proto/params.h"

namespace morvel::agent {

// What the heard handler acts on. Voice control is held weakly: a session
// thread that outlives it finds it gone and does nothing.
struct SpokenCommandRunner {
  std::filesystem::path index_path;
  std::shared_ptr<Presence> presence;
  std::weak_ptr<VoiceControl> voice;
  std::shared_ptr<WriteGate> gate;
};

// Publishes "woke", then starts a voice search (no request) or parses the
// request and hands the "done" result to the heard handler.
void on_wake_phrase(VoiceControl& voice, const std::string& phrase, const std::optional<std::string>& request);
// Acts on the "done" data of a voice search or wake request. Requests from
// the window are the window's to act on.
void run_spoken_command(const SpokenCommandRunner& runner, proto::VoiceOrigin origin, const proto::Json& done);
// Stores the shared settings (listening off) once compacting lets it;
// failures are logged, the settings in memory stay as they are.
void save_listening_off(const std::filesystem::path& index_path, WriteGate& gate, VoiceControl& voice);

// The wake handler, then the heard handler.
void install_voice_handlers(const std::shared_ptr<VoiceControl>& voice, std::shared_ptr<Presence> presence,
                            std::filesystem::path index_path, std::shared_ptr<WriteGate> gate);
void clear_voice_handlers(VoiceControl& voice);

}  // namespace morvel::agent
