/*
 * Handles what the wake listener and the voice search report. `install_voice_handlers` registers
 * `on_wake_phrase` with the listener and `run_spoken_command` with the search, both reaching the
 * `VoiceControl` through a weak pointer. A wake phrase with no request starts a search. A phrase
 * with a request is parsed into a command, published as "done" and passed to the heard handler.
 * `run_spoken_command` stops listening, stands the window down or surfaces it. Locks are always
 * taken "write gate" first, then "voice settings".
 */
#include "agent/wake_outcomes/wake_outcomes.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/log_targets.h"
#include "agent/voice/spoken_commands.h"
#include "core/fault.h"
#include "core/log.h"
#include "db/lib.h"
#include "proto/results.h"
#include "scan/models.h"

namespace morvel::agent {

namespace fs = std::filesystem;
using proto::Json;

namespace {

// A missing or non-string kind gives "", which `run_spoken_command` treats like any other command
// that surfaces the window.
std::string command_kind(const Json& done) {
  const Json kind = done.value(Json::json_pointer("/command/kind"), Json(nullptr));
  return kind.is_string() ? kind.get<std::string>() : std::string();
}

// The listen flag is already off in memory; the store follows, on a thread
// of its own while compacting holds the index, so the caller (a helper's
// reading thread) never waits for compacting.
void stop_listening(const SpokenCommandRunner& runner, const std::shared_ptr<VoiceControl>& voice) {
  // Copies under the lock so that `start_wake_listening` runs without holding "voice settings".
  VoiceSettings copy;
  {
    std::lock_guard lock(voice->settings_lock);  // "voice settings"
    voice->settings.listen = false;
    copy = voice->settings;
  }
  start_wake_listening(voice->listener, false, copy.phrases, copy.enrolment);
  log_event(LogLevel::Info, log_target::kAgent, "listening stopped by a spoken command");
  // `save_listening_off` waits on the gate itself, so the gate closing after this check still only
  // delays the save.
  if (!runner.gate->is_closed()) return save_listening_off(runner.index_path, *runner.gate, *voice);
  log_event(LogLevel::Info, log_target::kAgent, "saving that listening stopped waits for compacting to finish");
  try {
    // The thread captures the index path and the two shared pointers by value, so the gate and the
    // `VoiceControl` outlive the caller.
    std::thread([index_path = runner.index_path, gate = runner.gate, voice] {
      save_listening_off(index_path, *gate, *voice);
    }).detach();
  } catch (const std::system_error&) {
    fault("failed to spawn thread");
  }
}

}  // namespace

void on_wake_phrase(VoiceControl& voice, const std::string& phrase, const std::optional<std::string>& request) {
  publish_voice(voice.out, Json{{"from", "wake"}, {"phrase", phrase}, {"state", "woke"}});
  if (!request) {
    // The result carries an error, an empty optional when the search started, or the refusal that
    // is logged below.
    auto started = start_voice_search(voice, voice_helper_path(),
                                      scan::existing_model_path(voice.models, scan::kVoiceModelName),
                                      proto::VoiceOrigin::Wake);
    if (!started)
      log_event(LogLevel::Warn, log_target::kAgent, "the wake phrase could not start a search",
                {field_error("error", started.error())});
    else if (*started)
      log_event(LogLevel::Info, log_target::kAgent, "the wake phrase started nothing",
                {field_display("why", voice_refusal_name(**started))});
    return;
  }
  // Copies the phrases and the speak flag under the lock so that parsing runs without holding it.
  std::vector<std::string> phrases;
  bool speak = false;
  {
    std::lock_guard lock(voice.settings_lock);  // "voice settings"
    phrases = voice.settings.phrases;
    speak = voice.settings.speak;
  }
  const SpokenCommand command = parse_spoken_command(*request, phrases);
  log_event(LogLevel::Info, "morvel_agent::voice", "the wake phrase came with a request",
            {field_display("command", spoken_command_label(command.kind))});
  // Before "done" goes out, so a client never sees the request answered
  // while the old summary still plays.
  if (command.kind == SpokenCommand::Kind::StopSpeaking) stop_speaking(*voice.speaker);
  else if (speak) prepare_speaker(voice.speaker);
  const Json done = {
      {"command", proto::spoken_command_json(command)}, {"from", "wake"}, {"state", "done"}, {"text", *request}};
  publish_voice(voice.out, done);
  call_heard_handler(voice.search->heard, proto::VoiceOrigin::Wake, done);
}

void run_spoken_command(const SpokenCommandRunner& runner, proto::VoiceOrigin origin, const Json& done) {
  // Commands from searches with no origin are left to the window.
  if (origin == proto::VoiceOrigin::None) return;  // the window acts on the "voice" events
  const std::string kind = command_kind(done);
  // Both stopListening and stopSpeaking fall through to stand the window down. If the
  // `VoiceControl` is gone, nothing happens at all.
  if (kind == "stopListening") {
    auto voice = runner.voice.lock();
    if (!voice) return;
    stop_listening(runner, voice);
  } else if (kind != "stopSpeaking") {
    surface_window(*runner.presence,
                   Json{{"voice", Json{{"command", event_value(done, "command")}, {"text", event_value(done, "text")}}}});
    return;
  }
  stand_down_window(*runner.presence);
}

void save_listening_off(const fs::path& index_path, WriteGate& gate, VoiceControl& voice) {
  // Wrapped in a lambda so that every failure, including failing to open the index, reaches the
  // one warning below.
  auto saved = [&]() -> Result<void> {
    std::unique_lock held(gate.lock);  // "write gate", until the save is done
    gate.opened.wait(held, [&] { return !gate.is_closed(); });
    VoiceSettings copy;
    {
      std::lock_guard lock(voice.settings_lock);  // "voice settings", after "write gate"
      copy = voice.settings;
    }
    // The listen row alone: the other rows may hold what sync stored since
    // the shared settings were last replaced.
    VoiceSettings other_listen = copy;
    other_listen.listen = !copy.listen;
    MORVEL_TRY(db::Connection rw, db::open_index(index_path));
    return save_voice_changes(rw, other_listen, copy);
  }();
  if (!saved)
    log_event(LogLevel::Warn, log_target::kAgent, "stopping listening was not saved",
              {field_error("error", saved.error())});
}

void install_voice_handlers(const std::shared_ptr<VoiceControl>& voice, std::shared_ptr<Presence> presence,
                            fs::path index_path, std::shared_ptr<WriteGate> gate) {
  // The weak pointer keeps the handler from holding the `VoiceControl` alive; wake events arriving
  // after it is gone are dropped.
  std::weak_ptr<VoiceControl> weak = voice;
  set_wake_handler(*voice->listener, [weak](const std::string& phrase, const std::optional<std::string>& request) {
    if (auto alive = weak.lock()) on_wake_phrase(*alive, phrase, request);
  });
  SpokenCommandRunner runner{std::move(index_path), std::move(presence), weak, std::move(gate)};
  set_voice_handler(*voice->search, [runner = std::move(runner)](proto::VoiceOrigin origin, const Json& done) {
    run_spoken_command(runner, origin, done);
  });
}

// Removes both handlers that `install_voice_handlers` set.
void clear_voice_handlers(VoiceControl& voice) {
  clear_wake_handler(*voice.listener);
  clear_voice_handler(*voice.search);
}

}  // namespace morvel::agent
