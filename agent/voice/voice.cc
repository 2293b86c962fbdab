#include "agent/voice/voice.h"

#include <cstdlib>
#include <system_error>

#include "db/settings.h"
#include "proto/results.h"
#include "scan/models.h"

namespace morvel::agent {

using proto::Json;

namespace {

std::optional<std::string> device_choice(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

Json voice_settings_json(const std::filesystem::path& models, VoiceControl& voice) {
  VoiceSettings s;
  {
    std::lock_guard guard(voice.settings_lock);
    s = voice.settings;
  }
  std::vector<std::string> enrolled;
  for (const auto& [phrase, _] : s.enrolment) enrolled.push_back(phrase);
  const auto voice_files = scan::model_group("voice")->files;
  Json voice_group = {{"bytes", scan::group_bytes_missing(voice_files, models)},
                      {"present", scan::group_files_present(voice_files, models)}};
  return Json{{"enrolled", enrolled},
              {"listen", s.listen},
              {"models", {{"voice", voice_group}}},
              {"phrases", s.phrases},
              {"speak", s.speak}};
}

Json check_wake_phrase(const std::filesystem::path&, std::string_view) {
  return Json{{"ok", false}, {"reason", "helper"}};
}

std::string_view voice_refusal_name(VoiceRefusal refusal) {
  switch (refusal) {
    case VoiceRefusal::Model: return "model";
    case VoiceRefusal::Helper: return "helper";
    case VoiceRefusal::Running: return "running";
  }
  return "helper";
}

Result<std::optional<VoiceRefusal>> start_voice_search(VoiceControl& voice,
                                                       const std::optional<std::filesystem::path>& model,
                                                       const std::optional<std::filesystem::path>&,
                                                       proto::VoiceOrigin) {
  std::lock_guard guard(voice.voice_lock);
  if (voice.search_running) return std::optional(VoiceRefusal::Running);
  if (!model) return std::optional(VoiceRefusal::Model);
  // The recording session that would run the helper is not in this build.
  return std::optional(VoiceRefusal::Helper);
}

bool send_voice_command(VoiceControl& voice, std::string_view) {
  std::lock_guard guard(voice.voice_lock);
  return voice.search_running;
}

std::optional<std::string> start_enrolment(VoiceControl& voice, std::string_view) {
  std::lock_guard guard(voice.enrol_lock);
  if (voice.enrol_running) return "busy";
  if (!scan::group_files_present(scan::model_group("voice")->files, voice.models)) return "voice-model";
  return "helper";
}

bool cancel_enrolment(VoiceControl& voice) {
  std::lock_guard guard(voice.enrol_lock);
  bool was = voice.enrol_running;
  voice.enrol_running = false;
  return was;
}

void start_wake_listening(VoiceControl& voice, bool listen, std::vector<std::string> phrases,
                          EnrolmentSet enrolment) {
  std::lock_guard guard(voice.listen_lock);
  voice.wake_running = false;  // without its helper nothing listens
  voice.wake_request = WakeRequest{listen, std::move(phrases), std::move(enrolment)};
}

bool is_wake_listening(VoiceControl& voice) {
  std::lock_guard guard(voice.listen_lock);
  return voice.wake_running;
}

void listen_after_models(VoiceControl& voice, bool force) {
  WakeRequest request;
  {
    std::lock_guard lock(voice.settings_lock);  // "voice settings"
    request = {voice.settings.listen, voice.settings.phrases, voice.settings.enrolment};
  }
  if (!request.listen || (!force && is_wake_listening(voice))) return;
  start_wake_listening(voice, true, std::move(request.phrases), std::move(request.enrolment));
}

bool speak_text(VoiceControl& voice, std::string_view) {
  std::lock_guard guard(voice.speak_lock);
  return false;
}

void stop_speaking(VoiceControl& voice) { std::lock_guard guard(voice.speak_lock); }

Json sound_status(VoiceControl&) {
  SoundState& state = sound_state();
  std::lock_guard guard(state.lock);
  auto name = [](const std::optional<std::string>& n) { return n ? Json(*n) : Json(nullptr); };
  return Json{{"chosenInput", name(state.chosen_input)},
              {"chosenOutput", name(state.chosen_output)},
              {"devices", Json::array()},
              {"state", "unknown"}};
}

Json choose_sound_devices(VoiceControl& voice, std::string_view input, std::string_view output) {
  {
    SoundState& state = sound_state();
    std::lock_guard guard(state.lock);
    state.chosen_input = device_choice(input);
    state.chosen_output = device_choice(output);
  }
  VoiceSettings s;
  {
    std::lock_guard guard(voice.settings_lock);
    voice.settings.input = device_choice(input);
    voice.settings.output = device_choice(output);
    s = voice.settings;
  }
  Json status = sound_status(voice);
  proto::emit_event(voice.out, "sound", status);
  if (s.listen) start_wake_listening(voice, true, s.phrases, s.enrolment);
  return status;
}

Result<Json> unmute_microphone(VoiceControl&) { return fail("the microphone stayed muted"); }

Result<void> test_microphone(VoiceControl&, bool on) {
  if (on) return fail("the level meter did not start: the transcription helper is not available");
  return {};
}

Result<void> test_speaker(VoiceControl&) {
  return fail("the test tone did not play: the speech helper is not available");
}

}  // namespace morvel::agent
