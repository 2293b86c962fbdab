// Voice and sound methods: voice search, the voice settings and their wake
// phrases, enrolment, speech and the sound devices. The stored settings and
// the copy under the lock "voice settings" change together: the copy is
// replaced only once the index holds the new settings.
#include "agent/serve/handler.h"
#include "agent/voice/sound_tests.h"
#include "agent/voice/voice.h"
#include "core/log.h"
#include "db/names.h"
#include "scan/models.h"

namespace morvel::agent {

namespace {

using proto::Json;

// Every voice method except CheckPhrase starts here, so each fails with the same message when
// voice control is not running.
Result<VoiceControl*> voice_of(HandlerContext& ctx) {
  if (!ctx.services.voice) return fail("voice control is not running");
  return ctx.services.voice.get();
}

// Returns a snapshot taken under settings_lock, so callers can edit their copy without holding the
// lock.
VoiceSettings copy_settings(VoiceControl& voice) {
  std::lock_guard guard(voice.settings_lock);
  return voice.settings;
}

// Between the copy and the save, sync may have stored other phrases and
// taken them into the shared settings: only what this writer changed goes to
// the index and into the shared copy.
Result<void> save_changes(VoiceControl& voice, db::Connection& rw, const VoiceSettings& before,
                          const VoiceSettings& after) {
  MORVEL_TRY_VOID(save_voice_changes(rw, before, after));
  // The lock is taken only after the database write succeeds, so it is never held during the write
  // and a failed save leaves the shared copy unchanged.
  std::lock_guard guard(voice.settings_lock);
  take_voice_changes(voice.settings, before, after);
  return {};
}

// A phrase's words joined by single spaces, lower-cased.
std::string normalise_phrase(std::string_view phrase) { return db::lower_case(db::join_words(phrase)); }

// Compares the normalised phrase exactly; built-in phrases skip check_wake_phrase.
bool is_built_in(std::string_view phrase) {
  for (std::string_view built_in : kBuiltInWakePhrases)
    if (phrase == built_in) return true;
  return false;
}

// For example {"hey there", "wake up"} gives "hey there, wake up" for the log.
std::string joined(const std::vector<std::string>& phrases) {
  std::string out;
  for (const auto& p : phrases) out += (out.empty() ? "" : ", ") + p;
  return out;
}

Result<Json> set_voice_settings(HandlerContext& ctx, VoiceControl& voice, const proto::VoiceSettingsParams& params,
                                db::Connection& rw) {
  // The before copy is what save_changes compares against, so only fields this call changes are
  // written.
  VoiceSettings before = copy_settings(voice);
  VoiceSettings after = before;

  if (params.phrases) {
    std::vector<std::string> phrases;
    // The first phrase that fails its check ends the call with saved false, its phrase and reason,
    // and nothing is stored, including phrases accepted before it.
    for (const std::string& sent : *params.phrases) {
      std::string phrase = normalise_phrase(sent);
      if (is_built_in(phrase)) {
        phrases.push_back(phrase);
        continue;
      }
      Json answer = check_wake_phrase(ctx.services.models_path, phrase);
      auto ok = answer.find("ok");
      if (ok == answer.end() || *ok != Json(true)) {
        auto reason = answer.find("reason");
        return Json{{"phrase", phrase}, {"reason", reason == answer.end() ? Json(nullptr) : *reason}, {"saved", false}};
      }
      auto checked = answer.find("phrase");
      // When the check hands back its own phrase text, that text is stored in place of the
      // normalised one.
      phrases.push_back(checked != answer.end() && checked->is_string() ? checked->get<std::string>() : phrase);
    }
    if (phrases.empty()) return fail("listening needs at least one phrase");
    after.phrases = std::move(phrases);
  }
  // listen and speak change only when the client sends them.
  if (params.listen) after.listen = *params.listen;
  if (params.speak) after.speak = *params.speak;

  MORVEL_TRY_VOID(save_changes(voice, rw, before, after));

  // Listening restarts unless listen and phrases are unchanged and either listening is off or the
  // listener is already running; for example, same settings with listen on but no listener running
  // restarts it.
  bool unchanged = after.listen == before.listen && after.phrases == before.phrases;
  if (!(unchanged && (!after.listen || is_wake_listening(voice))))
    start_wake_listening(voice, after.listen, after.phrases, after.enrolment);
  // Turning speech off also cuts any speech already playing.
  if (!after.speak) stop_speaking(voice);

  log_event(LogLevel::Info, "morvel_agent", "voice settings changed",
            {{"listen", after.listen ? "true" : "false"},
             {"phrases", joined(after.phrases)},
             {"speak", after.speak ? "true" : "false"}});
  // The reply is built from the shared settings after the save, with saved true added.
  Json reply = voice_settings_json(ctx.services.models_path, voice);
  reply["saved"] = true;
  return reply;
}

Result<Json> voice_forget(HandlerContext& ctx, VoiceControl& voice, std::string_view sent, db::Connection& rw) {
  std::string phrase = normalise_phrase(sent);
  const VoiceSettings before = copy_settings(voice);
  VoiceSettings settings = before;
  // erase returns how many entries were removed, so a phrase with no enrolment saves nothing and
  // only returns the current settings.
  if (settings.enrolment.erase(phrase) > 0) {
    MORVEL_TRY_VOID(save_changes(voice, rw, before, settings));
    // Listening restarts so the removed enrolment stops being used at once.
    start_wake_listening(voice, settings.listen, settings.phrases, settings.enrolment);
    // The log records the phrase's kind, not the phrase itself.
    log_event(LogLevel::Info, "morvel_agent", "the wake phrase's enrolment was forgotten",
              {{"phrase", std::string(wake_phrase_kind(phrase))}});
  }
  return voice_settings_json(ctx.services.models_path, voice);
}

// Sound methods fail with this message when no sound watch is running.
Result<SoundWatch*> sound_of(HandlerContext& ctx) {
  if (!ctx.services.sound) return fail("the sound devices are not watched");
  return ctx.services.sound.get();
}

// A device choice as the settings keep it: an empty id is the system default.
std::optional<std::string> device_choice(const std::optional<std::string>& id) {
  // For example "" gives nullopt, "mic1" stays "mic1" and an absent id stays absent.
  return id && !id->empty() ? id : std::nullopt;
}

// The choice is stored first and only then made live and published, so a
// failed save leaves the index, the devices in use and every client as they
// were. A device not named keeps its choice; an empty name clears it.
Result<Json> set_sound(SoundWatch& watch, const proto::WithDevices& devices, db::Connection& rw) {
  const VoiceSettings before = copy_settings(*watch.voice);
  VoiceSettings settings = before;
  if (devices.input) settings.input = device_choice(devices.input);
  if (devices.output) settings.output = device_choice(devices.output);
  MORVEL_TRY_VOID(save_voice_changes(rw, before, settings));
  // The devices are switched only after the save has succeeded.
  Json status = choose_sound_devices(watch, devices.input, devices.output);
  // The log records only whether each side is chosen or default, never device ids.
  log_event(LogLevel::Info, "morvel_agent", "sound devices chosen",
            {{"input", settings.input ? "chosen" : "default"}, {"output", settings.output ? "chosen" : "default"}});
  return status;
}

}  // namespace

void add_voice_methods(MethodTable& table) {
  using namespace proto::call;

  table.on<VoiceStart>([](HandlerContext& ctx, const VoiceStart& c, db::Connection&) -> Result<Json> {
    MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
    // When the voice model's files are missing, the reply says how many bytes are missing instead
    // of starting.
    const auto voice_files = scan::model_group("voice")->files;
    if (!scan::group_files_present(voice_files, ctx.services.models_path))
      return Json{{"bytes", scan::group_bytes_missing(voice_files, ctx.services.models_path)},
                  {"reason", "model"},
                  {"started", false}};
    auto model = scan::existing_model_path(ctx.services.models_path, scan::kVoiceModelName);
    MORVEL_TRY(auto refusal, start_voice_search(*voice, voice_helper_path(), model, c.from));
    // A refusal from start_voice_search is reported by name with started false.
    if (refusal) return Json{{"reason", voice_refusal_name(*refusal)}, {"started", false}};
    return Json{{"started", true}};
  });
  table.on<VoiceStop>([](HandlerContext& ctx, const VoiceStop&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
    // stopping reports whether send_voice_command succeeded.
    return Json{{"stopping", send_voice_command(*voice, "stop")}};
  });
  table.on<VoiceCancel>([](HandlerContext& ctx, const VoiceCancel&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
    return Json{{"cancelling", send_voice_command(*voice, "cancel")}};
  });
  table.on<proto::call::VoiceSettings>(
      [](HandlerContext& ctx, const proto::call::VoiceSettings&, db::Connection&) -> Result<Json> {
        MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
        return voice_settings_json(ctx.services.models_path, *voice);
      });
  table.on<SetVoiceSettings>([](HandlerContext& ctx, const SetVoiceSettings& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
    return set_voice_settings(ctx, *voice, c.params, rw);
  });
  table.on<CheckPhrase>([](HandlerContext& ctx, const CheckPhrase& c, db::Connection&) -> Result<Json> {
    // Checks the phrase as sent, without normalising it, and needs no running voice control.
    return check_wake_phrase(ctx.services.models_path, c.params.phrase);
  });
  table.on<VoiceEnrol>([](HandlerContext& ctx, const VoiceEnrol& c, db::Connection&) -> Result<Json> {
    MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
    // The phrase is normalised the same way set and forget normalise it, so enrolment keys match.
    if (auto reason = start_enrolment(*voice, normalise_phrase(c.params.phrase)))
      return Json{{"reason", *reason}, {"started", false}};
    return Json{{"started", true}};
  });
  table.on<VoiceEnrolCancel>([](HandlerContext& ctx, const VoiceEnrolCancel&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
    return Json{{"cancelling", cancel_enrolment(*voice)}};
  });
  table.on<VoiceForget>([](HandlerContext& ctx, const VoiceForget& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
    return voice_forget(ctx, *voice, c.params.phrase, rw);
  });
  table.on<VoiceSpeak>([](HandlerContext& ctx, const VoiceSpeak& c, db::Connection&) -> Result<Json> {
    MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
    bool speak_on = copy_settings(*voice).speak;
    // When speech is off, speak_text is never called and speaking is false.
    return Json{{"speaking", speak_on && speak_text(*voice, c.params.text)}};
  });
  table.on<VoiceSpeakStop>([](HandlerContext& ctx, const VoiceSpeakStop&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(VoiceControl * voice, voice_of(ctx));
    stop_speaking(*voice);
    return Json{{"stopped", true}};
  });

  table.on<Sound>([](HandlerContext& ctx, const Sound&, db::Connection&) -> Result<Json> {
    // The watch must exist, though sound_status itself is not handed it.
    MORVEL_TRY_VOID(sound_of(ctx));
    return sound_status();
  });
  table.on<UnmuteMicrophone>([](HandlerContext& ctx, const UnmuteMicrophone&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(SoundWatch * sound, sound_of(ctx));
    return unmute_microphone(*sound);
  });
  table.on<SetSound>([](HandlerContext& ctx, const SetSound& c, db::Connection& rw) -> Result<Json> {
    MORVEL_TRY(SoundWatch * sound, sound_of(ctx));
    return set_sound(*sound, c.params, rw);
  });
  table.on<TestMicrophone>([](HandlerContext& ctx, const TestMicrophone& c, db::Connection&) -> Result<Json> {
    MORVEL_TRY(SoundWatch * sound, sound_of(ctx));
    // A failed test returns the error; otherwise the reply echoes the requested on value.
    MORVEL_TRY_VOID(test_microphone(*sound, c.params.on));
    return Json{{"testing", c.params.on}};
  });
  table.on<TestSpeaker>([](HandlerContext& ctx, const TestSpeaker&, db::Connection&) -> Result<Json> {
    MORVEL_TRY(SoundWatch * sound, sound_of(ctx));
    // playing is true only after test_speaker returned without error.
    MORVEL_TRY_VOID(test_speaker(*sound));
    return Json{{"playing", true}};
  });
}

}  // namespace morvel::agent
