/*
 * Runs the wake helper for a listener: checks and unpacks the wake model, builds the helper's
 * arguments, starts it and holds its input under a generation number, then reads its events in a
 * ListenSession that relays them. start_wake_listening always stops the held helper first. stop,
 * pause, resume and far audio write one-line commands to the held helper's input under the
 * listener's lock. A session keeps its own generation and the handler installed when it started;
 * on_end clears the held helper only while that generation is still held, so a stopped or replaced
 * helper's end publishes nothing. Pauses are counted across helpers, and a helper started while
 * paused is sent "pause" at once.
 */
#include "agent/voice/listen.h"

#include <system_error>
#include <utility>

#include "agent/log_targets.h"
#include "core/log.h"
#include "scan/kws.h"
#include "scan/models.h"

namespace morvel::agent {

namespace fs = std::filesystem;
using proto::Json;

namespace {

// Why a start failed: `reason` goes into the published event, `detail` only into the warning.
struct StartFailure {
  std::string_view reason;  // "model" or "helper"
  std::string detail;       // for the log only
};

// Callers return right after this, so a failed start holds no helper and takes no generation.
void publish_failed_start(WakeListener& listener, const StartFailure& failure) {
  log_event(LogLevel::Warn, log_target::kAgent, "listening for the wake phrase did not start",
            {field_display("reason", failure.reason), field_display("detail", failure.detail)});
  publish_listening(listener.out, Json{{"on", false}, {"reason", failure.reason}, {"state", "failed"}});
}

// Joins the phrases' kinds with ", "; for example the two default phrases log as "hey morvel, hey
// tamwy".
std::string phrase_list(const std::vector<std::string>& phrases) {
  std::string out;
  for (const auto& kind : wake_phrase_kinds(phrases)) out += (out.empty() ? "" : ", ") + kind;
  return out;
}

// An event's text value; empty when it is missing or not a string.
std::string text_of(const Json& event, std::string_view key) {
  auto found = event.find(key);
  return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The value of an event key as the helper sent it, for the log.
std::string as_received(const Json& event, std::string_view key) {
  auto found = event.find(key);
  // Missing keys log as "none"; any other value is logged as its JSON text, for example 0.25 as
  // "0.25".
  return found == event.end() ? "none" : proto::json_text(*found);
}

// Reads one listening helper's events until its output ends, then settles
// the shared state for its generation and reaps the helper.
class ListenSession {
 public:
  ListenSession(std::shared_ptr<WakeListener> listener, uint64_t generation,
                std::shared_ptr<const WakeHandler> handler)
      : listener_(std::move(listener)), generation_(generation), handler_(std::move(handler)) {}

  // Any other event name is ignored.
  void on_event(std::string_view name, const Json& event) {
    if (name == "listening") return listening(event);
    if (name == "heard") return heard(event);
    if (name == "refused") return refused(event);
    if (name == "failed") return failed(event);
  }

  // Runs once, after the helper's output has ended, on the session thread.
  void on_end() {
    std::lock_guard lock(listener_->lock);
    auto& held = listener_->state.helper;
    // Only the held generation clears the slot; a stopped or replaced helper's session leaves the
    // state and publishes nothing.
    if (!held || held->generation != generation_) return;  // stopped or replaced: nobody reports
    held.reset();  // closes its input
    // A helper that already reported "failed" is not also reported as "crashed", so each end
    // publishes at most one "off" event.
    if (!failed_) publish_listening(listener_->out, Json{{"on", false}, {"state", "crashed"}});
  }

 private:
  // The "listening" event is published for any generation, but the echo flag is only set for the
  // held one.
  void listening(const Json& event) {
    std::lock_guard lock(listener_->lock);
    auto& state = listener_->state;
    if (state.helper && state.helper->generation == generation_) {
      auto echo = event.find("echo");
      // A missing or non-boolean "echo" counts as false.
      state.echo = echo != event.end() && echo->is_boolean() && echo->get<bool>();
    }
    publish_listening(listener_->out, Json{{"on", true}, {"state", "listening"}});
  }

  void heard(const Json& event) {
    const std::string phrase = text_of(event, "phrase");
    std::optional<std::string> request;
    // An empty or missing request becomes nullopt, so a bare wake and a wake with words are told
    // apart.
    if (std::string words = text_of(event, "request"); !words.empty()) request = std::move(words);
    // Whether words followed, never the words themselves.
    log_event(
        LogLevel::Info, log_target::kAgent, "wake phrase heard",
        {field_display("phrase", wake_phrase_kind(phrase)), field_display("distance", as_received(event, "distance")),
         field_display("unchecked", as_received(event, "unchecked")), field("request", request.has_value())});
    // The handler is called without any listener lock held; a null pointer or an empty function
    // means no handler was installed when this helper started.
    if (handler_ && *handler_) (*handler_)(phrase, request);
  }

  // Logged only: a refused wake publishes nothing and does not reach the handler.
  void refused(const Json& event) {
    const std::string phrase = text_of(event, "phrase");
    auto why = event.find("why");
    log_event(
        LogLevel::Info, log_target::kAgent, "the second check turned a wake down",
        {field_display("phrase", wake_phrase_kind(phrase)), field_display("distance", as_received(event, "distance")),
         field_display("why", why != event.end() && why->is_string() ? why->get<std::string>() : "name")});
  }

  void failed(const Json& event) {
    auto reason = event.find("reason");
    log_event(
        LogLevel::Warn, log_target::kAgent, "listening failed",
        {field_display("reason", as_received(event, "reason")), field_display("detail", as_received(event, "detail"))});
    // The reason is passed on as the helper sent it, or null when missing; the detail is only
    // logged.
    publish_listening(listener_->out, Json{{"on", false},
                                           {"reason", reason == event.end() ? Json(nullptr) : *reason},
                                           {"state", "failed"}});
    // Read by on_end to leave out the "crashed" event.
    failed_ = true;
  }

  std::shared_ptr<WakeListener> listener_;
  uint64_t generation_;
  std::shared_ptr<const WakeHandler> handler_;
  bool failed_ = false;
};

}  // namespace

std::shared_ptr<WakeListener> new_wake_listener(proto::OutputSender out, fs::path models, fs::path runtime) {
  auto listener = std::make_shared<WakeListener>();
  listener->out = std::move(out);
  listener->models = std::move(models);
  listener->runtime = std::move(runtime);
  return listener;
}

// The handler is wrapped before the lock is taken; sessions copy the pointer at start, so
// replacing or clearing it never changes a running helper's handler.
void set_wake_handler(WakeListener& listener, WakeHandler handler) {
  auto installed = std::make_shared<const WakeHandler>(std::move(handler));
  std::lock_guard lock(listener.handler_lock);
  listener.handler = std::move(installed);
}

void clear_wake_handler(WakeListener& listener) {
  std::lock_guard lock(listener.handler_lock);
  listener.handler.reset();
}

// For example, phrases "hey morvel" and "hey tamwy" with enrolment entries for "hey tamwy" and
// "open sesame" give both "--phrase" pairs and an "--enrolment" holding only "hey tamwy".
WakeArguments wake_listen_arguments(const fs::path& models, const std::vector<std::string>& phrases,
                                    const EnrolmentSet& enrolment) {
  WakeArguments out;
  out.args = {"--models", models.string()};
  for (const auto& phrase : phrases) {
    out.args.push_back("--phrase");
    out.args.push_back(phrase);
  }
  const auto voice_files = scan::model_group("voice")->files;
  // "--guard" needs both the voice model file and every file of the voice group.
  if (auto guard = scan::existing_model_path(models, scan::kVoiceModelName);
      guard && scan::group_files_present(voice_files, models)) {
    out.args.push_back("--guard");
    out.args.push_back(guard->string());
    out.checked = true;
  }
  EnrolmentSet in_use;
  for (const auto& phrase : phrases)
    if (auto entry = enrolment.find(phrase); entry != enrolment.end()) in_use.insert(*entry);
  // With no entry in use the option is left out altogether and `enrolled` stays 0.
  if (!in_use.empty()) {
    out.args.push_back("--enrolment");
    out.args.push_back(enrolment_set_json(in_use));
    out.enrolled = in_use.size();
  }
  return out;
}

void start_wake_listening(const std::shared_ptr<WakeListener>& listener, bool listen,
                          const std::vector<std::string>& phrases, const EnrolmentSet& enrolment) {
  // Any held helper is stopped even when `listen` is false.
  stop_wake_listening(*listener);
  if (!listen) {
    publish_listening(listener->out, Json{{"on", false}, {"state", "off"}});
    return;
  }
  // Model files are checked, then the spotter is unpacked, then the helper starts; each failure
  // returns before a generation is taken.
  if (!scan::group_files_present(scan::model_group("wake")->files, listener->models))
    return publish_failed_start(*listener, {"model", "the wake model has not been downloaded"});
  if (auto unpacked = scan::unpack_wake_model(listener->models); !unpacked)
    return publish_failed_start(*listener, {"model", unpacked.error().text()});
  WakeArguments arguments = wake_listen_arguments(listener->models, phrases, enrolment);
  auto started = start_helper(HelperLaunch{.path = wake_helper_path(),
                                           .args = arguments.args,
                                           .runtime = listener->runtime,
                                           .pass_input = true,
                                           .target = "wake"});
  if (!started) {
    const HelperStartError& error = started.error();
    return publish_failed_start(*listener, {"helper", error.kind == HelperStartError::Kind::Missing
                                                          ? "the wake helper is missing"
                                                          : error.error.text()});
  }

  // fetch_add returns the old value: the first helper gets generation 1, the next 2.
  const uint64_t generation = listener->generations.fetch_add(1);
  {
    std::lock_guard lock(listener->lock);
    auto& state = listener->state;
    OwnedFd input = started->take_stdin();
    // A helper started while the count is above zero is paused at once, without a "paused" event;
    // a failed write is ignored.
    if (state.pause_count > 0) (void)write_helper_command(input, "pause");
    // A start that raced with this one loses its helper: closing its input
    // ends it, and its session finds another generation held.
    state.helper = HeldWakeHelper{generation, std::move(input)};
  }
  log_event(LogLevel::Info, log_target::kAgent, "listening for the wake phrase",
            {field_display("phrases", phrase_list(phrases)), field("checked", arguments.checked),
             field("enrolled", arguments.enrolled)});

  // The handler is copied once here, so a later set or clear does not reach this session.
  std::shared_ptr<const WakeHandler> handler;
  {
    std::lock_guard lock(listener->handler_lock);
    handler = listener->handler;
  }
  auto session = std::make_shared<ListenSession>(listener, generation, std::move(handler));
  // The session is shared into the reader closure; on_end runs after next() returns none, whether
  // the helper exited, was stopped or was killed.
  std::move(*started).run([session](HelperEventReader& events, Process&) {
    while (auto event = events.next()) session->on_event(event->name, event->object);
    session->on_end();
  });
}

// Clears echo, moves the helper out of the slot so its session's on_end finds nothing held, and
// publishes nothing; a stop is never reported as a crash.
void stop_wake_listening(WakeListener& listener) {
  std::lock_guard lock(listener.lock);
  auto& state = listener.state;
  state.echo = false;
  if (!state.helper) return;
  HeldWakeHelper held = std::move(*state.helper);
  state.helper.reset();
  (void)write_helper_command(held.input, "stop");
  log_event(LogLevel::Info, log_target::kAgent, "stopped listening for the wake phrase");
  // `held` goes out of scope here, closing the helper's input.
}

bool is_wake_listening(WakeListener& listener) {
  std::lock_guard lock(listener.lock);
  return listener.state.helper.has_value();
}

void pause_wake_listening(WakeListener& listener) {
  std::lock_guard lock(listener.lock);
  auto& state = listener.state;
  // Only the 0 to 1 step writes "pause": two pauses send one command.
  const uint32_t was = state.pause_count++;
  if (was == 0 && state.helper) {
    (void)write_helper_command(state.helper->input, "pause");
    publish_listening(listener.out, Json{{"on", true}, {"state", "paused"}});
  }
}

void resume_wake_listening(WakeListener& listener) {
  std::lock_guard lock(listener.lock);
  auto& state = listener.state;
  const uint32_t was = state.pause_count;
  // For example, with a count of 2 a resume only lowers it to 1; from 1 it reaches 0 and writes
  // "resume"; at 0 it stays 0 and writes again.
  if (was > 0) --state.pause_count;
  // A resume at 0 still writes "resume": a helper that missed its resume is
  // brought back rather than left deaf.
  if (was <= 1 && state.helper) {
    (void)write_helper_command(state.helper->input, "resume");
    publish_listening(listener.out, Json{{"on", true}, {"state", "listening"}});
  }
}

// The caller holds the listener's lock; writes one line such as "far 24000 AAECAw==".
void write_far_audio(ListenState& state, uint32_t rate, std::string_view samples_base64) {
  if (!state.helper) return;
  std::string line = "far " + std::to_string(rate) + " ";
  line += samples_base64;
  (void)write_helper_command(state.helper->input, line);
}

}  // namespace morvel::agent
