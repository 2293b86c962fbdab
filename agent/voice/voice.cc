#include "agent/voice/voice.h"

#include <cstdlib>
#include <system_error>

#include "db/settings.h"
#include "proto/results.h"
#include "scan/models.h"

namespace morvel::agent {

using proto::Json;

namespace {

std::optional<Json> parse_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> read_phrases(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto value = parse_json(*stored);
  std::vector<std::string> phrases;
  if (!value || !value->is_array()) return {};
  for (const Json& item : *value) {
    if (!item.is_string()) return {};
    phrases.push_back(item.get<std::string>());
  }
  return phrases;
}

std::vector<std::string> read_texts(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

EnrolmentSet read_enrolment(const std::optional<std::string>& stored) {
  EnrolmentSet set;
  if (!stored) return set;
  auto value = parse_json(*stored);
  if (!value || !value->is_object()) return set;
  for (const auto& [phrase, record] : value->items()) {
    if (!record.is_object()) continue;
    set[phrase] = Enrolled{read_texts(record.value("pieces", Json())),
                                  read_texts(record.value("spellings", Json()))};
  }
  return set;
}

std::string enrolment_text(const EnrolmentSet& set) {
  std::string out = "{";
  bool first = true;
  for (const auto& [phrase, enrolled] : set) {
    if (!first) out += ',';
    first = false;
    proto::write_json_string(out, phrase);
    out += ':';
    proto::enrolment_json(enrolled, out);
  }
  out += '}';
  return out;
}

std::optional<std::string> device_choice(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

Result<VoiceSettings> load_voice_settings(db::Connection& conn) {
  VoiceSettings s;
  MORVEL_TRY(auto listen, db::get_setting(conn, db::kVoiceListen));
  MORVEL_TRY(auto speak, db::get_setting(conn, db::kVoiceSpeak));
  MORVEL_TRY(auto phrases, db::get_setting(conn, db::kVoicePhrases));
  MORVEL_TRY(auto enrolment, db::get_setting(conn, db::kVoiceEnrolment));
  MORVEL_TRY(auto input, db::get_setting(conn, db::kVoiceInput));
  MORVEL_TRY(auto output, db::get_setting(conn, db::kVoiceOutput));
  s.listen = listen == "on";
  s.speak = speak == "on";
  if (auto read = read_phrases(phrases); !read.empty()) s.phrases = std::move(read);
  s.enrolment = read_enrolment(enrolment);
  s.input = input ? device_choice(*input) : std::nullopt;
  s.output = output ? device_choice(*output) : std::nullopt;
  return s;
}

Result<void> save_voice_settings(db::Connection& rw, const VoiceSettings& s) {
  MORVEL_TRY(auto tx, db::Transaction::begin(rw));
  std::string phrases;
  proto::write_text_list(s.phrases, phrases);
  MORVEL_TRY_VOID(db::set_setting(rw, db::kVoiceListen, s.listen ? "on" : "off"));
  MORVEL_TRY_VOID(db::set_setting(rw, db::kVoiceSpeak, s.speak ? "on" : "off"));
  MORVEL_TRY_VOID(db::set_setting(rw, db::kVoicePhrases, phrases));
  MORVEL_TRY_VOID(db::set_setting(rw, db::kVoiceEnrolment, enrolment_text(s.enrolment)));
  MORVEL_TRY_VOID(db::set_setting(rw, db::kVoiceInput, s.input.value_or("")));
  MORVEL_TRY_VOID(db::set_setting(rw, db::kVoiceOutput, s.output.value_or("")));
  return tx.commit();
}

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

std::optional<std::filesystem::path> voice_helper_path() {
  std::error_code ec;
  if (const char* env = std::getenv("MORVEL_VOICE"); env && *env) {
    if (std::filesystem::is_regular_file(env, ec)) return std::filesystem::path(env);
    return std::nullopt;
  }
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto beside = exe.parent_path() / "morvel-voice";
  if (std::filesystem::is_regular_file(beside, ec)) return beside;
  return std::nullopt;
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

std::string_view wake_phrase_kind(std::string_view phrase) {
  for (std::string_view built_in : kBuiltInWakePhrases)
    if (phrase == built_in) return built_in;
  return "custom";
}

Json sound_status(VoiceControl& voice) {
  std::lock_guard guard(voice.sound_lock);
  auto name = [](const std::optional<std::string>& n) { return n ? Json(*n) : Json(nullptr); };
  return Json{{"chosenInput", name(voice.chosen_input)},
              {"chosenOutput", name(voice.chosen_output)},
              {"devices", Json::array()},
              {"state", "unknown"}};
}

Json choose_sound_devices(VoiceControl& voice, std::string_view input, std::string_view output) {
  {
    std::lock_guard guard(voice.sound_lock);
    voice.chosen_input = device_choice(input);
    voice.chosen_output = device_choice(output);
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
