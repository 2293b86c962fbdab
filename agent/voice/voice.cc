/*
 * Builds voice control's parts and forwards each request to the listener, speaker, search or
 * enroller it holds. The constructor makes the listener first, then the speaker and the search
 * that take it; the enroller comes later, from start_enrolments. Readers of the settings copy them
 * under settings_lock and then work on the copy, so no helper call runs under that lock.
 */
#include "agent/voice/voice.h"

#include <cstdlib>
#include <system_error>

#include "db/settings.h"
#include "proto/results.h"
#include "scan/models.h"
#include "scan/runtime.h"

namespace morvel::agent {

using proto::Json;

namespace {

std::filesystem::path recorded_runtime(const std::filesystem::path& models) {
  if (const std::filesystem::path* runtime = scan::runtime_folder()) return *runtime;
  return models / "runtime";
}

std::optional<std::string> device_choice(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

VoiceControl::VoiceControl(proto::OutputSender out_, std::filesystem::path models_, VoiceSettings settings_,
                           std::optional<std::filesystem::path> runtime_, std::shared_ptr<IndexControl> control)
    : out(std::move(out_)), models(std::move(models_)), settings(std::move(settings_)) {
  // Reads the member models, already filled from models_ because members are set in declaration
  // order before this body runs.
  const std::filesystem::path runtime = runtime_ ? std::move(*runtime_) : recorded_runtime(models);
  if (!control) control = std::make_shared<IndexControl>();
  // In this order: the speaker holds the listener, the search both.
  listener = new_wake_listener(out, models, runtime);
  speaker = new_speaker(out, models, runtime, listener);
  search = new_voice_search(out, std::move(control), listener, speaker, settings_lock, settings, models, runtime);
}

void start_enrolments(const std::shared_ptr<VoiceControl>& voice, std::filesystem::path index_path,
                      std::shared_ptr<WriteGate> gate) {
  // Until this runs the enroller is null: start_enrolment answers "helper" and cancel_enrolment
  // returns false.
  voice->enroller = new_enroller(voice, std::move(index_path), std::move(gate));
}

Json voice_settings_json(const std::filesystem::path& models, VoiceControl& voice) {
  VoiceSettings s;
  {
    // The lock covers only the copy; is_wake_listening and the model-file checks below run without
    // it.
    std::lock_guard guard(voice.settings_lock);  // "voice settings", only for the copy
    s = voice.settings;
  }
  Json enrolled = Json::array();
  // Only the phrases go out, one per enrolment entry; the entries' values are not sent.
  for (const auto& [phrase, _] : s.enrolment) enrolled.push_back(phrase);
  Json answer = {{"enrolled", std::move(enrolled)},
                 {"listen", s.listen},
                 {"listening", is_wake_listening(voice)},
                 {"phrases", s.phrases},
                 {"speak", s.speak}};
  for (std::string_view group : {"speech", "voice", "wake"}) {
    const auto files = scan::model_group(group)->files;
    // Measured against the models argument, not voice.models; "wake" gives the keys "wakeBytes"
    // and "wakeModel".
    answer[std::string(group) + "Bytes"] = scan::group_bytes_missing(files, models);
    answer[std::string(group) + "Model"] = scan::group_files_present(files, models);
  }
  return answer;
}

Result<std::optional<VoiceRefusal>> start_voice_search(VoiceControl& voice,
                                                       const std::optional<std::filesystem::path>& helper,
                                                       const std::optional<std::filesystem::path>& model,
                                                       proto::VoiceOrigin origin) {
  return start_voice_search(voice.search, helper, model, origin);
}

bool send_voice_command(VoiceControl& voice, std::string_view command) {
  return send_voice_command(*voice.search, command);
}

std::optional<std::string> start_enrolment(VoiceControl& voice, std::string_view phrase) {
  if (!voice.enroller) return "helper";
  return start_enrolment(voice.enroller, std::string(phrase));
}

bool cancel_enrolment(VoiceControl& voice) { return voice.enroller && cancel_enrolment(*voice.enroller); }

void start_wake_listening(VoiceControl& voice, bool listen, std::vector<std::string> phrases,
                          EnrolmentSet enrolment) {
  start_wake_listening(voice.listener, listen, phrases, enrolment);
}

bool is_wake_listening(VoiceControl& voice) { return is_wake_listening(*voice.listener); }

void pause_wake_listening(VoiceControl& voice) { pause_wake_listening(*voice.listener); }

void resume_wake_listening(VoiceControl& voice) { resume_wake_listening(*voice.listener); }

void listen_after_models(VoiceControl& voice, bool force) {
  VoiceSettings settings;
  {
    std::lock_guard lock(voice.settings_lock);  // "voice settings"
    settings = voice.settings;
  }
  // Traced: listen off returns at once; listen on with force false and a helper running returns
  // too; with force set, the listener is started again even though one runs.
  if (!settings.listen || (!force && is_wake_listening(voice))) return;
  // Passes the copied phrases and enrolment, taken under the lock above, so a settings change made
  // meanwhile is not seen here.
  start_wake_listening(voice.listener, true, settings.phrases, settings.enrolment);
}

bool speak_text(VoiceControl& voice, std::string_view text) { return speak_text(voice.speaker, text); }

void stop_speaking(VoiceControl& voice) { stop_speaking(*voice.speaker); }

}  // namespace morvel::agent
