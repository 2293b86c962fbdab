/*
 * Runs the wake helper in its enrolment mode for one phrase, passes its progress to clients as
 * enrol updates tagged with the phrase, and saves what it learnt behind the write gate before
 * restarting wake listening with the saved settings. start_enrolment checks the models under the
 * enroller lock, records the helper's input under a new generation number, then pauses listening
 * and hands the helper's output to an EnrolSession. The session releases the held helper at its
 * end only when the generation still matches, so a cancel followed by a new start is left
 * undisturbed, and it resumes listening once either way. cancel_enrolment sends "stop" and drops
 * the held input under the same lock.
 */
#include "agent/voice/enrol.h"

#include <system_error>
#include <utility>
#include <vector>

#include "agent/log_targets.h"
#include "agent/voice/voice.h"
#include "core/log.h"
#include "scan/kws.h"
#include "scan/models.h"

namespace morvel::agent {

namespace fs = std::filesystem;
using proto::Json;

namespace {

constexpr std::string_view kSaveWaits = "saving the enrolment waits for compacting to finish";

// A missing key becomes JSON null, so published updates still carry the field: an "enrolling"
// event with no "try" publishes try as null.
Json value_or_null(const Json& event, std::string_view key) {
  auto found = event.find(key);
  return found == event.end() ? Json(nullptr) : *found;
}

// The string elements of an array, in order; anything else is skipped.
std::vector<std::string> texts_of_array(const Json& event, std::string_view key) {
  std::vector<std::string> texts;
  auto found = event.find(key);
  if (found == event.end() || !found->is_array()) return texts;
  for (const Json& element : *found)
    if (element.is_string()) texts.push_back(element.get<std::string>());
  return texts;
}

// Joins with single spaces and no leading space: {"a","b"} gives "a b", and an empty list gives
// "".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
  return out;
}

// Fails when the weak pointer has expired. Otherwise the edit stores the record under the phrase
// in the shared settings, replacing any earlier record for that phrase.
Result<VoiceSettings> save_enrolment(Enroller& enroller, const std::string& phrase, Enrolled record) {
  auto voice = enroller.voice.lock();
  if (!voice) return fail("voice control has ended");
  SettingsBehindGate where{*enroller.gate, voice->settings_lock, voice->settings, enroller.index_path};
  return save_behind_write_gate(where, kSaveWaits,
                                [&](VoiceSettings& settings) { settings.enrolment[phrase] = std::move(record); });
}

// Reads one enrolment helper's events until its output ends, then gives the
// helper up (when it is still this enrolment's), resumes listening and reaps.
class EnrolSession {
 public:
  EnrolSession(std::shared_ptr<Enroller> enroller, uint64_t generation, std::string phrase)
      : enroller_(std::move(enroller)), generation_(generation), phrase_(std::move(phrase)) {}

  // Events with any other name are ignored. "failed" and "enrolled" mark the session finished, so
  // on_end does not also report a crash.
  void on_event(std::string_view name, const Json& event) {
    if (name == "enrolling") return publish({{"state", "listening"}, {"try", value_or_null(event, "try")}});
    if (name == "enrol-heard") return publish({{"state", "heard"}, {"try", value_or_null(event, "try")}});
    if (name == "failed") {
      log_event(LogLevel::Info, log_target::kAgent, "enrolment failed",
                {field_display("reason", proto::json_text(value_or_null(event, "reason")))});
      publish({{"reason", value_or_null(event, "reason")}, {"state", "failed"}});
      finished_ = true;
      return;
    }
    if (name == "enrolled") return enrolled(event);
  }

  // The helper is reset only when the held one still has this session's generation. After
  // cancel_enrolment nothing is held, was_held stays false and nothing is published. An output
  // that ends without "failed" or "enrolled" is reported with reason "crashed".
  void on_end() {
    bool was_held = false;
    {
      std::lock_guard lock(enroller_->lock);
      auto& held = enroller_->state.helper;
      if (held && held->generation == generation_) {
        held.reset();  // closes its input
        was_held = true;
      }
    }
    if (was_held && !finished_) publish({{"reason", "crashed"}, {"state", "failed"}});
    resume_wake_listening(*enroller_->listener);  // matches the pause at the start
  }

 private:
  void publish(Json data) {
    data["phrase"] = phrase_;
    publish_enrol(enroller_->out, std::move(data));
  }

  // After a failed save, clients get reason "save" and listening is not restarted here; on_end
  // still resumes the paused listener.
  void enrolled(const Json& event) {
    finished_ = true;
    Enrolled record{texts_of_array(event, "pieces"), texts_of_array(event, "spellings")};
    log_event(LogLevel::Info, log_target::kAgent, "the wake phrase was enrolled",
              {field_display("phrase", wake_phrase_kind(phrase_)), field_text("pieces", joined(record.pieces)),
               field_text("spellings", joined(record.spellings))});
    auto saved = save_enrolment(*enroller_, phrase_, std::move(record));
    if (!saved) {
      log_event(LogLevel::Warn, log_target::kAgent, "the enrolment could not be kept",
                {field_error("error", saved.error())});
      publish({{"reason", "save"}, {"state", "failed"}});
      return;
    }
    // The listener is restarted from the settings the save returned, so it uses the new record.
    start_wake_listening(enroller_->listener, saved->listen, saved->phrases, saved->enrolment);
    publish({{"state", "done"}});
  }

  std::shared_ptr<Enroller> enroller_;
  uint64_t generation_;
  std::string phrase_;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<Enroller> new_enroller(const std::shared_ptr<VoiceControl>& voice, fs::path index_path,
                                       std::shared_ptr<WriteGate> gate) {
  auto enroller = std::make_shared<Enroller>();
  enroller->out = voice->out;
  enroller->models = voice->models;
  enroller->runtime = voice->listener->runtime;
  enroller->index_path = std::move(index_path);
  enroller->listener = voice->listener;
  enroller->voice = voice;
  enroller->gate = std::move(gate);
  return enroller;
}

// The checks run in a fixed order: busy, wake model, voice model and guard, unpacking. Each
// returns its reason before any helper is spawned.
std::optional<std::string> start_enrolment(const std::shared_ptr<Enroller>& enroller, const std::string& phrase) {
  std::optional<StartedHelper> started;
  uint64_t generation = 0;
  {
    std::lock_guard lock(enroller->lock);  // "enrol state": two starts cannot both succeed
    if (enroller->state.helper) return "busy";
    const fs::path& models = enroller->models;
    if (!scan::group_files_present(scan::model_group("wake")->files, models)) return "model";
    const auto guard = scan::existing_model_path(models, scan::kVoiceModelName);
    if (!scan::group_files_present(scan::model_group("voice")->files, models) || !guard) return "voice-model";
    if (!scan::unpack_wake_model(models)) return "model";
    auto spawned = start_helper(HelperLaunch{.path = wake_helper_path(),
                                             .args = {"--models", models.string(), "--guard", guard->string(),
                                                      "--enrol", phrase},
                                             .runtime = enroller->runtime,
                                             .pass_input = true,
                                             .target = "wake"});
    if (!spawned) {
      // Only a Spawn failure is logged; any start error returns "helper".
      if (spawned.error().kind == HelperStartError::Kind::Spawn)
        log_event(LogLevel::Warn, log_target::kAgent, "enrolment did not start",
                  {field_error("error", spawned.error().error)});
      return "helper";
    }
    started = std::move(*spawned);
    // Pre-incrementing from 0 makes the first enrolment 1, so a live helper's generation is never
    // 0.
    generation = ++enroller->state.generations;
    enroller->state.helper = HeldEnrolment{generation, started->take_stdin()};
  }
  // After "enrol state" is released, so that the wake helper leaves the
  // microphone alone; the session's end resumes it.
  pause_wake_listening(*enroller->listener);
  log_event(LogLevel::Info, log_target::kAgent, "enrolling the wake phrase",
            {field_display("phrase", wake_phrase_kind(phrase))});
  // The callback holds the session by shared pointer, keeping it alive while events are read. It
  // reads until next() yields nothing and then runs on_end.
  auto session = std::make_shared<EnrolSession>(enroller, generation, phrase);
  std::move(*started).run([session](HelperEventReader& events, Process&) {
    while (auto event = events.next()) session->on_event(event->name, event->object);
    session->on_end();
  });
  return std::nullopt;
}

// Returns false when no helper is held. The result of writing "stop" is ignored, so the input is
// dropped even when the command was not written.
bool cancel_enrolment(Enroller& enroller) {
  std::lock_guard lock(enroller.lock);
  auto& held = enroller.state.helper;
  if (!held) return false;
  (void)write_helper_command(held->input, "stop");
  log_event(LogLevel::Info, log_target::kAgent, "enrolment cancelled");
  held.reset();  // closes its input; the session, finding it gone, reports nothing
  return true;
}

}  // namespace morvel::agent
