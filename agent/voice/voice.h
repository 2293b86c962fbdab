// Voice control as the request handler and start-up call it: the voice
// settings and how they are stored, the wake listener, voice search,
// enrolment, speech and the sound devices, each state under its own lock.
//
//   auto voice = std::make_shared<VoiceControl>(out, models, load_voice_settings(conn));
//
// The settings themselves live in agent/voice/voice_settings.h, wake
// listening in agent/voice/listen.h, enrolment in agent/voice/enrol.h and the
// phrase check in agent/voice/phrase_check.h, spoken output in
// agent/voice/speak.h and voice search in agent/voice/voice_search.h.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "proto/message.h"
#include "proto/params.h"
#include "agent/voice/enrol.h"
#include "agent/voice/listen.h"
#include "agent/index_control.h"
#include "agent/voice/phrase_check.h"
#include "agent/voice/records.h"
#include "agent/voice/sound_devices.h"
#include "agent/voice/speak.h"
#include "agent/voice/voice_helpers.h"
#include "agent/voice/voice_search.h"
#include "agent/voice/voice_settings.h"

namespace morvel::agent {

struct VoiceControl {
  // The runtime folder is the one start-up recorded for the inference
  // runtime, else "runtime" in the models folder. Without an index control
  // a voice search sets the busy flag of one nothing else reads.
  VoiceControl(proto::OutputSender out, std::filesystem::path models, VoiceSettings settings,
               std::optional<std::filesystem::path> runtime = std::nullopt,
               std::shared_ptr<IndexControl> control = nullptr);

  proto::OutputSender out;
  std::filesystem::path models;

  std::mutex settings_lock;  // "voice settings"
  VoiceSettings settings;

  std::shared_ptr<WakeListener> listener;  // made first: every helper use pauses it
  // Made by start-up once the wake handler is installed (`start_enrolments`);
  // until then an enrolment cannot start ("helper").
  std::shared_ptr<Enroller> enroller;

  std::shared_ptr<Speaker> speaker;      // holds the listener
  std::shared_ptr<VoiceSearch> search;  // holds the listener and the speaker

  // The chosen sound devices live in the process's sound state
  // (agent/voice/sound_devices.h), kept current by agent/voice/sound.h.
};

// Makes the enroller, which saves behind the write gate into the index.
void start_enrolments(const std::shared_ptr<VoiceControl>& voice, std::filesystem::path index_path,
                      std::shared_ptr<WriteGate> gate);

// The "voiceSettings" answer, its eleven keys in byte order: "enrolled",
// "listen", "listening" (a wake helper runs now), "phrases", "speak", and for
// each voice model group ("speech", "voice", "wake") "<group>Bytes" (catalogue
// bytes still missing) and "<group>Model" (every file present).
proto::Json voice_settings_json(const std::filesystem::path& models, VoiceControl& voice);

// Starts a voice search; none when it started, else why it did not.
Result<std::optional<VoiceRefusal>> start_voice_search(VoiceControl& voice,
                                                       const std::optional<std::filesystem::path>& helper,
                                                       const std::optional<std::filesystem::path>& model,
                                                       proto::VoiceOrigin origin);
// Writes "stop" or "cancel" to a running voice search; false when none runs.
bool send_voice_command(VoiceControl& voice, std::string_view command);

// Starts enrolling the phrase; none when started, else the reason ("busy",
// "model", "voice-model", "helper").
std::optional<std::string> start_enrolment(VoiceControl& voice, std::string_view phrase);
bool cancel_enrolment(VoiceControl& voice);

// Stops a running wake helper, then listens for the phrases when `listen`.
void start_wake_listening(VoiceControl& voice, bool listen, std::vector<std::string> phrases, EnrolmentSet enrolment);
bool is_wake_listening(VoiceControl& voice);
// The listener's counted pausing (agent/voice/listen.h) while another use has
// the microphone or the speakers: every pause is matched by exactly one resume.
void pause_wake_listening(VoiceControl& voice);
void resume_wake_listening(VoiceControl& voice);
// Listens with the stored phrases and enrolment when listening is switched
// on and either `force` is set or no wake helper runs; nothing when it is
// off. Start-up calls it with force; model installation after voice models
// arrived (force false after "wake", true after "voice", whose transcription
// model the helper's second check needs).
void listen_after_models(VoiceControl& voice, bool force);

// True when the text was handed to the speech helper.
bool speak_text(VoiceControl& voice, std::string_view text);
void stop_speaking(VoiceControl& voice);

}  // namespace morvel::agent
