// Voice control as the request handler and start-up call it: the voice
// settings and how they are stored, the wake listener, voice search,
// enrolment, speech and the sound devices, each state under its own lock.
//
//   auto voice = std::make_shared<VoiceControl>(out, models, load_voice_settings(conn));
//
// The settings themselves live in agent/voice/voice_settings.h. The helper programs behind wake listening, voice search, enrolment and
// speech are not part of this build: the operations answer as they do when a
// helper cannot be found (a phrase check says "helper", a voice search is
// refused, nothing is spoken), and the wake listener only keeps what it was
// last asked to listen for.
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
#include "agent/voice/records.h"
#include "agent/voice/sound_devices.h"
#include "agent/voice/voice_helpers.h"
#include "agent/voice/voice_settings.h"

namespace morvel::agent {

// One request to the wake listener.
struct WakeRequest {
  bool listen = false;
  std::vector<std::string> phrases;
  EnrolmentSet enrolment;
};

struct VoiceControl {
  VoiceControl(proto::OutputSender out, std::filesystem::path models, VoiceSettings settings)
      : out(std::move(out)), models(std::move(models)), settings(std::move(settings)) {}

  proto::OutputSender out;
  std::filesystem::path models;

  std::mutex settings_lock;  // "voice settings"
  VoiceSettings settings;

  std::mutex listen_lock;  // "listen state"
  bool wake_running = false;
  // What the listener was last asked; none until it was. The latest state
  // only, never a history: each request replaces the one before.
  std::optional<WakeRequest> wake_request;

  std::mutex voice_lock;  // "voice state"
  bool search_running = false;

  std::mutex enrol_lock;  // "enrol state"
  bool enrol_running = false;

  std::mutex speak_lock;  // "speak state"

  // The chosen sound devices live in the process's sound state
  // (agent/voice/sound_devices.h).
};

// The "voiceSettings" answer: listen, speak, phrases, the enrolled phrases and
// the voice model group's presence and bytes still to fetch.
proto::Json voice_settings_json(const std::filesystem::path& models, VoiceControl& voice);
// The wake helper's check of a phrase: {"ok", and "reason" or "phrase"}.
proto::Json check_wake_phrase(const std::filesystem::path& models, std::string_view phrase);

enum class VoiceRefusal : uint8_t { Model = 0, Helper = 1, Running = 2 };
std::string_view voice_refusal_name(VoiceRefusal refusal);  // "model", "helper", "running"
// Starts a voice search; none when it started, else why it did not.
Result<std::optional<VoiceRefusal>> start_voice_search(VoiceControl& voice,
                                                       const std::optional<std::filesystem::path>& model,
                                                       const std::optional<std::filesystem::path>& helper,
                                                       proto::VoiceOrigin origin);
// Writes "stop" or "cancel" to a running voice search; false when none runs.
bool send_voice_command(VoiceControl& voice, std::string_view command);

// Starts enrolling the phrase; none when started, else the reason ("busy",
// "voice-model", "helper").
std::optional<std::string> start_enrolment(VoiceControl& voice, std::string_view phrase);
bool cancel_enrolment(VoiceControl& voice);

// Stops a running wake helper, then listens for the phrases when `listen`.
void start_wake_listening(VoiceControl& voice, bool listen, std::vector<std::string> phrases, EnrolmentSet enrolment);
bool is_wake_listening(VoiceControl& voice);
// Listens with the stored phrases and enrolment when listening is switched
// on and either `force` is set or no wake helper runs; nothing when it is
// off. Start-up calls it with force; model installation after voice models
// arrived (force false after "wake", true after "voice", whose transcription
// model the helper's second check needs).
void listen_after_models(VoiceControl& voice, bool force);

// True when the text was handed to the speech helper.
bool speak_text(VoiceControl& voice, std::string_view text);
void stop_speaking(VoiceControl& voice);

// {"chosenInput", "chosenOutput", "devices", "state"}.
proto::Json sound_status(VoiceControl& voice);
// Stores the choice (an empty name is the system default) in the sound state
// and the settings copy, publishes "sound", listens again and answers the
// sound status.
proto::Json choose_sound_devices(VoiceControl& voice, std::string_view input, std::string_view output);
Result<proto::Json> unmute_microphone(VoiceControl& voice);
Result<void> test_microphone(VoiceControl& voice, bool on);
Result<void> test_speaker(VoiceControl& voice);

}  // namespace morvel::agent
