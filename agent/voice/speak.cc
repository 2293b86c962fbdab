#include "agent/voice/speak.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "agent/log_targets.h"
#include "agent/voice/voice_helpers.h"
#include "core/log.h"
#include "scan/models.h"

namespace morvel::agent {

namespace fs = std::filesystem;
using proto::Json;

namespace {

// Full duplex needs a wake helper that said it cancels the computer's own
// sound; the variable lets a user whose echo cancelling misbehaves opt out.
bool full_duplex(WakeListener& listener) {
  const char* half = std::getenv("MORVEL_HALF_DUPLEX");
  if (half && std::string_view(half) == "1") return false;
  std::lock_guard lock(listener.lock);  // "listen state", inside "speak state"
  return listener.state.helper && listener.state.echo;
}

// Ends a helper the slot no longer holds: "stop", then the end of its input.
void let_go(HeldSpeech held) { (void)write_helper_command(held.input, "stop"); }

// Reads one speech helper's events, then settles the wake pause and the slot.
class SpeechSession {
 public:
  SpeechSession(std::shared_ptr<Speaker> speaker, uint64_t id, bool full_duplex, Sender<SessionEnded> ended)
      : speaker_(std::move(speaker)), id_(id), full_duplex_(full_duplex), ended_(std::move(ended)) {}

  void on_event(std::string_view name, const Json& event) {
    if (name == "speaking") {
      if (!full_duplex_ && !paused_) {
        pause_wake_listening(*speaker_->listener);
        paused_ = true;
      }
      publish_speech(speaker_->out, Json{{"state", "speaking"}});
    } else if (name == "played") {
      played(event);
    } else if (name == "done") {
      publish_speech(speaker_->out, Json{{"state", "spoken"}});
    } else if (name == "failed") {
      Json reason = event_value(event, "reason");
      log_event(LogLevel::Warn, log_target::kSpeak, "speaking failed",
                {field_display("reason", proto::json_text(reason)),
                 field_display("detail", proto::json_text(event_value(event, "detail")))});
      publish_speech(speaker_->out, Json{{"reason", std::move(reason)}, {"state", "failed"}});
    }
  }

  // After the helper's output has ended and the helper has been reaped.
  void on_end() {
    if (paused_) resume_wake_listening(*speaker_->listener);
    std::optional<HeldSpeech> mine;
    {
      std::lock_guard lock(speaker_->lock);  // "speak state"
      auto& held = speaker_->state.helper;
      if (held && held->id == id_) mine = std::exchange(held, std::nullopt);
    }
    mine.reset();  // closes its input and drops its end signal
    ended_ = Sender<SessionEnded>();
  }

 private:
  // The echo reference goes to the wake helper only while it listens; the
  // write never blocks, so a wake helper that stopped reading loses blocks
  // instead of freezing every caller of "listen state".
  void played(const Json& event) {
    auto rate = event.find("rate");
    auto pcm = event.find("pcm");
    if (rate == event.end() || pcm == event.end() || !pcm->is_string()) return;
    if (!rate->is_number_unsigned() && !(rate->is_number_integer() && rate->get<int64_t>() >= 0)) return;
    const uint64_t hz = rate->get<uint64_t>();
    if (hz > std::numeric_limits<uint32_t>::max()) return;
    WakeListener& listener = *speaker_->listener;
    std::lock_guard lock(listener.lock);  // "listen state" only: never with "speak state"
    if (listener.state.pause_count == 0)
      write_far_audio(listener.state, static_cast<uint32_t>(hz), pcm->get_ref<const std::string&>());
  }

  std::shared_ptr<Speaker> speaker_;
  uint64_t id_;
  bool full_duplex_;
  Sender<SessionEnded> ended_;
  bool paused_ = false;
};

// Called with "speak state" held, so a concurrent speak or stop waits for
// the spawn.
std::optional<HeldSpeech> start_speech_helper(const std::shared_ptr<Speaker>& speaker) {
  const bool duplex = full_duplex(*speaker->listener);
  std::vector<std::string> args = {"--models", speaker->models.string(), "--runtime", speaker->runtime.string()};
  if (duplex) args.push_back("--report-played");
  auto started = start_helper(HelperLaunch{.path = speak_helper_path(),
                                           .args = std::move(args),
                                           .runtime = speaker->runtime,
                                           .pass_input = false,
                                           .pass_output = true,
                                           .target = "speak"});
  if (!started) {
    if (started.error().kind == HelperStartError::Kind::Spawn)
      log_event(LogLevel::Warn, log_target::kSpeak, "the speech helper would not start",
                {field_error("error", started.error().error)});
    return std::nullopt;
  }
  const uint64_t id = speaker->ids.fetch_add(1);
  auto [ended_tx, ended_rx] = make_channel<SessionEnded>();
  HeldSpeech held{std::move(ended_rx), id, started->take_stdin(), false};
  auto session = std::make_shared<SpeechSession>(speaker, id, duplex, std::move(ended_tx));
  std::move(*started).run([session](HelperEventReader& events, Process& child) {
    while (auto event = events.next()) session->on_event(event->name, event->object);
    child.wait();
    session->on_end();
  });
  return held;
}

std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line;
}

}  // namespace

std::shared_ptr<Speaker> new_speaker(proto::OutputSender out, fs::path models, fs::path runtime,
                                     std::shared_ptr<WakeListener> listener) {
  auto speaker = std::make_shared<Speaker>();
  speaker->out = std::move(out);
  speaker->models = std::move(models);
  speaker->runtime = std::move(runtime);
  speaker->listener = std::move(listener);
  return speaker;
}

void prepare_speaker(const std::shared_ptr<Speaker>& speaker) {
  std::lock_guard lock(speaker->lock);  // "speak state"
  if (speaker->state.helper) return;
  if (!scan::group_files_present(scan::model_group("speech")->files, speaker->models)) return;
  speaker->state.helper = start_speech_helper(speaker);
}

bool speak_text(const std::shared_ptr<Speaker>& speaker, std::string_view text) {
  const std::string line = one_line(text);
  std::lock_guard lock(speaker->lock);  // "speak state"
  auto& held = speaker->state.helper;
  if (held && held->used) let_go(*std::exchange(held, std::nullopt));
  if (!held) held = start_speech_helper(speaker);
  if (!held) return false;
  held->used = true;
  return write_helper_command(held->input, line).has_value();
}

void stop_speaking(Speaker& speaker) {
  std::optional<HeldSpeech> held;
  {
    std::lock_guard lock(speaker.lock);  // "speak state"
    held = std::exchange(speaker.state.helper, std::nullopt);
  }
  if (held) let_go(std::move(*held));
}

SummaryStop stop_summary(Speaker& speaker, std::chrono::milliseconds limit) {
  std::optional<HeldSpeech> held;
  {
    std::lock_guard lock(speaker.lock);  // "speak state"
    auto& slot = speaker.state.helper;
    if (!slot || !slot->used) return SummaryStop::NoneSpeaking;
    held = std::exchange(slot, std::nullopt);
  }
  (void)write_helper_command(held->input, "stop");
  held->input.reset();
  const bool ended = held->ended.recv_for(limit).closed;
  return ended ? SummaryStop::Stopped : SummaryStop::NotInTime;
}

}  // namespace morvel::agent
