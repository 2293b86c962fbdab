/*
 * Runs the transcription helper for one spoken search at a time and turns its event stream into
 * "voice" events for the clients. A start checks the model and the helper, then holds the "voice
 * state" lock for the rest of the start. Under that lock it stops any spoken summary, launches the
 * helper, records a RunningSearch with a fresh session number, sets the busy flag and pauses wake
 * listening. A SearchSession then reads the helper's events in the callback given to the helper's
 * run and publishes each step. At the end it resumes listening, reports a cancel or a crash if no
 * final event came, and clears the state only if it still belongs to its own session.
 */
#include "agent/voice/voice_search.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/log_targets.h"
#include "agent/voice/spoken_commands.h"
#include "agent/voice/voice_helpers.h"
#include "core/log.h"
#include "proto/results.h"
#include "scan/models.h"

namespace morvel::agent {

namespace fs = std::filesystem;
using proto::Json;

namespace {

// How long a start waits for a spoken summary to end before it records anyway.
constexpr std::chrono::milliseconds kSummaryStopWait{300};

// Returns the string at key, or fallback when the key is absent or holds a non-string such as a
// number, so get is only ever called on a string.
std::string text_or(const Json& event, std::string_view key, std::string fallback) {
  auto found = event.find(key);
  return found != event.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Reads one transcription helper's events, then ends the search.
class SearchSession {
 public:
  // Holding the shared_ptr keeps the VoiceSearch alive for as long as the reader callback holds
  // this session.
  SearchSession(std::shared_ptr<VoiceSearch> search, uint64_t session, proto::VoiceOrigin origin,
                std::vector<std::string> phrases)
      : search_(std::move(search)), session_(session), origin_(origin), phrases_(std::move(phrases)) {}

  // Maps each helper event by name to at most one published event; names not listed publish
  // nothing. Only "text" and "failed" set finished_, which tells on_end that a final event was
  // already sent.
  void on_event(std::string_view name, const Json& event) {
    if (name == "listening") return publish(Json{{"level", 0.0}, {"state", "listening"}});
    // A level event without a level publishes a null level, as the tests expect.
    if (name == "level") return publish(Json{{"level", event_value(event, "level")}, {"state", "listening"}});
    if (name == "transcribing") return publish(Json{{"state", "transcribing"}});
    if (name == "heard") return heard(event);
    if (name == "text") return text(event);
    if (name == "failed") {
      Json reason = event_value(event, "reason");
      log_event(LogLevel::Info, log_target::kVoice, "voice search failed",
                {field_display("reason", proto::json_text(reason)),
                 field_display("detail", proto::json_text(event_value(event, "detail")))});
      // Set before publishing so that on_end sends no second final event, even when the helper
      // then exits with an error.
      finished_ = true;
      return publish(Json{{"reason", std::move(reason)}, {"state", "failed"}});
    }
  }

  // After the helper's output has ended.
  void on_end(Process& child) {
    // Matches the single pause taken by start_voice_search; the reader calls on_end once per
    // session, so each pause gets exactly one resume.
    resume_wake_listening(*search_->listener);
    // A search that heard nothing will not be answered aloud: a speech
    // helper prepared for it goes too.
    if (!text_arrived_) stop_speaking(*search_->speaker);
    // Waits for the exit only after the output has ended, and the status then chooses the final
    // event. Example: exit code 3 with no events publishes reason "crashed", while exit code 1
    // after a "failed" event publishes nothing more, because finished_ is already set.
    const ExitStatus status = child.wait();
    if (!finished_) {
      if (!status.success()) {
        log_event(LogLevel::Error, log_target::kVoice, "the voice helper stopped unexpectedly",
                  {field("session", session_), field_display("status", status.text())});
        publish(Json{{"reason", "crashed"}, {"state", "failed"}});
      } else {
        publish(Json{{"state", "cancelled"}});
      }
    }
    {
      // Until this reset a new start is refused as Running, even though the helper has already
      // exited.
      std::lock_guard lock(search_->lock);  // "voice state"
      auto& running = search_->state.running;
      // Only this session's own state: the busy flag is cleared together
      // with it, so a search started right after keeps its flag.
      if (running && running->session == session_) {
        running.reset();  // closes its input
        search_->control->busy.store(0, std::memory_order_relaxed);
      }
    }
    log_event(LogLevel::Info, log_target::kVoice, "voice search ended", {field("session", session_)});
  }

 private:
  // Logs only and publishes no event. Missing fields log as "?", "loudness", 0 and an empty
  // string, and a non-numeric seconds logs as 0.
  void heard(const Json& event) {
    auto seconds = event.find("seconds");
    log_event(LogLevel::Info, log_target::kVoice, "voice search heard",
              {field_display("end", text_or(event, "end", "?")), field_display("by", text_or(event, "by", "loudness")),
               field("seconds", seconds != event.end() && seconds->is_number() ? seconds->get<double>() : 0.0),
               field_display("levels", text_or(event, "levels", ""))});
  }

  // Parses the transcript with this session's phrases, publishes the "done" event, then hands the
  // same data to the heard handler. A non-string text gives the parser an empty string, but the
  // event keeps the raw value.
  void text(const Json& event) {
    Json text = event_value(event, "text");
    const std::string words = text.is_string() ? text.get<std::string>() : std::string();
    const SpokenCommand command = parse_spoken_command(words, phrases_);
    // The kind of command only: the words stay private.
    log_event(LogLevel::Info, log_target::kVoice, "voice search heard a command",
              {field_display("command", spoken_command_label(command.kind))});
    // text_arrived_ keeps the prepared speech helper alive for the answer; finished_ stops on_end
    // from adding a cancelled or crashed event.
    text_arrived_ = true;
    finished_ = true;
    Json done = {{"command", proto::spoken_command_json(command)}, {"state", "done"}, {"text", std::move(text)}};
    // Set here rather than through publish because done also goes to the handler, which must see
    // the same "from".
    done["from"] = voice_origin_name(origin_);
    publish_voice(search_->out, done);
    call_heard_handler(search_->heard, origin_, done);
  }

  // Stamps every step with the origin's name, for example "box" for VoiceOrigin::Box.
  void publish(Json data) {
    data["from"] = voice_origin_name(origin_);
    publish_voice(search_->out, std::move(data));
  }

  std::shared_ptr<VoiceSearch> search_;
  uint64_t session_;
  proto::VoiceOrigin origin_;
  std::vector<std::string> phrases_;
  // Set only by a text event; on_end reads it to decide whether to stop the speech helper.
  bool text_arrived_ = false;
  // Set by text or failed, meaning a final event has already been published.
  bool finished_ = false;
};

// Waits at most kSummaryStopWait for a spoken summary to stop. It returns in every outcome, so a
// summary that keeps talking only logs a warning and the recording starts anyway.
void stop_summary_for_search(Speaker& speaker) {
  switch (stop_summary(speaker, kSummaryStopWait)) {
    case SummaryStop::NoneSpeaking: return;
    case SummaryStop::Stopped:
      log_event(LogLevel::Debug, log_target::kSpeak, "the summary stopped for a voice search");
      return;
    case SummaryStop::NotInTime:
      log_event(LogLevel::Warn, log_target::kSpeak, "the summary did not stop in time for the search");
      return;
  }
}

}  // namespace

// Every origin other than Box and Wake, None included, is named "window".
std::string_view voice_origin_name(proto::VoiceOrigin origin) {
  switch (origin) {
    case proto::VoiceOrigin::Box: return "box";
    case proto::VoiceOrigin::Wake: return "wake";
    case proto::VoiceOrigin::None: break;
  }
  return "window";
}

// A value outside the enum falls back to "helper".
std::string_view voice_refusal_name(VoiceRefusal refusal) {
  switch (refusal) {
    case VoiceRefusal::Model: return "model";
    case VoiceRefusal::Helper: return "helper";
    case VoiceRefusal::Running: return "running";
  }
  return "helper";
}

// settings_lock and settings are kept as references in VoiceSearch, so both must outlive it.
std::shared_ptr<VoiceSearch> new_voice_search(proto::OutputSender out, std::shared_ptr<IndexControl> control,
                                              std::shared_ptr<WakeListener> listener,
                                              std::shared_ptr<Speaker> speaker, std::mutex& settings_lock,
                                              const VoiceSettings& settings, fs::path models, fs::path runtime) {
  return std::make_shared<VoiceSearch>(std::move(out), std::move(control), std::move(listener), std::move(speaker),
                                       settings_lock, settings, std::move(models), std::move(runtime));
}

// The checks run in a fixed order. A missing model refuses as Model before the helper is examined;
// an unusable helper then refuses as Helper; only after that is the state lock taken, to refuse a
// second search as Running. The lock is held until return, so two starts can never both see no
// running search.
Result<std::optional<VoiceRefusal>> start_voice_search(const std::shared_ptr<VoiceSearch>& search,
                                                       const std::optional<fs::path>& helper,
                                                       const std::optional<fs::path>& model,
                                                       proto::VoiceOrigin origin) {
  if (!model) return std::optional(VoiceRefusal::Model);
  // Shared by the file check and by a Missing launch error, so both log the same message with the
  // helper path, or an empty path when there is none.
  auto missing = [&] {
    log_event(LogLevel::Error, log_target::kVoice, "the voice helper is missing",
              {field_display("helper", helper ? helper->string() : std::string())});
    return std::optional(VoiceRefusal::Helper);
  };
  if (!is_helper_file(helper)) return missing();

  std::lock_guard lock(search->lock);  // "voice state", for the whole start
  if (search->state.running) return std::optional(VoiceRefusal::Running);

  // Runs under the state lock, so a start can take up to kSummaryStopWait while command senders
  // wait.
  stop_summary_for_search(*search->speaker);

  std::vector<std::string> args = {"--model", model->string()};
  // The VAD flags, together with the runtime directory, are added only when the VAD model exists;
  // otherwise the arguments are just the model.
  if (auto vad = scan::existing_model_path(search->models, "silero-vad.onnx")) {
    args.insert(args.end(), {"--vad", vad->string(), "--runtime", search->runtime.string()});
  }
  // Records and plays nothing: only the chosen microphone, and no library
  // path of ours.
  auto started = start_helper(HelperLaunch{
      .path = helper, .args = std::move(args), .runtime = std::nullopt, .pass_input = true, .target = "voice"});
  // Each error returns before any state is set, so a failed launch leaves no running search, no
  // busy flag and no pause.
  if (!started) {
    const HelperStartError& error = started.error();
    switch (error.kind) {
      case HelperStartError::Kind::Missing: return missing();
      case HelperStartError::Kind::Spawn: return fail_with(error.error, "starting " + helper->string());
      case HelperStartError::Kind::NoPipe: return fail("the voice helper has " + error.error.text());
    }
  }

  // fetch_add returns the old value and sessions starts at 1, so the first search is session 1.
  // on_end uses this number to tell its own state apart from a newer search's.
  const uint64_t session = search->sessions.fetch_add(1);
  // The helper's standard input is kept here so send_voice_command can write to it under the same
  // lock.
  search->state.running = RunningSearch{session, started->take_stdin()};
  search->control->busy.store(1, std::memory_order_relaxed);
  pause_wake_listening(*search->listener);

  std::vector<std::string> phrases;
  bool speak = false;
  {
    // The settings lock is taken while the state lock is held, and the copies fix the phrases and
    // the speak choice for this session.
    std::lock_guard settings(search->settings_lock);  // "voice settings"
    phrases = search->settings.phrases;
    speak = search->settings.speak;
  }
  // Prepared only when answers are spoken aloud; on_end stops it again if no text arrives.
  if (speak) prepare_speaker(search->speaker);

  log_event(LogLevel::Info, log_target::kVoice, "voice search started",
            {field("session", session), field_display("from", voice_origin_name(origin))});
  auto reading = std::make_shared<SearchSession>(search, session, origin, std::move(phrases));
  // The callback owns the session, so the session and its VoiceSearch live until the reader
  // finishes. on_end is called once, after the event stream ends.
  std::move(*started).run([reading](HelperEventReader& events, Process& child) {
    while (auto event = events.next()) reading->on_event(event->name, event->object);
    reading->on_end(child);
  });
  // An empty optional means the search started.
  return std::nullopt;
}

// Returns false both when no search runs and when the write fails. The lock keeps on_end from
// closing the input during the write.
bool send_voice_command(VoiceSearch& search, std::string_view command) {
  std::lock_guard lock(search.lock);  // "voice state"
  if (!search.state.running) return false;
  return write_helper_command(search.state.running->input, command).has_value();
}

// before is declared ahead of the lock_guard, so the old handler is destroyed after the lock is
// released.
void set_voice_handler(VoiceSearch& search, HeardHandler handler) {
  auto installed = std::make_shared<const HeardHandler>(std::move(handler));
  std::shared_ptr<const HeardHandler> before;
  std::lock_guard lock(search.heard.lock);  // "on heard"
  before = std::exchange(search.heard.handler, std::move(installed));
}

// A call already under way holds its own copy of the pointer and finishes with the old handler.
void clear_voice_handler(VoiceSearch& search) {
  std::lock_guard lock(search.heard.lock);  // "on heard"
  search.heard.handler.reset();
}

// Copies the pointer under the lock and calls it outside the lock, so a handler may set or clear
// the slot itself without blocking on this mutex. An installed but empty function is skipped.
void call_heard_handler(HeardSlot& slot, proto::VoiceOrigin origin, const Json& done) {
  std::shared_ptr<const HeardHandler> handler;
  {
    std::lock_guard lock(slot.lock);  // "on heard", only to take the handler
    handler = slot.handler;
  }
  if (handler && *handler) (*handler)(origin, done);
}

}  // namespace morvel::agent
