#include "shell/voice_search.h"

#include "shell/app.h"
#include "shell/panel.h"

namespace morvel::shell {
namespace {

// A failed or cancelled search puts the placeholder and the microphone back
// at rest, whether it ended by an event or by the panel closing.
void rest_look(ShellState& s) {
  s.box_voice = false;
  ++s.panel.message_counter;
  if (PanelPort* panel = s.panel.port.get()) {
    panel->set_placeholder(kPlaceholder);
    panel->set_mic_tint(std::nullopt);
  }
}

std::string text_of(const Json& data, const char* key) {
  if (!data.is_object()) return "";
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void toggle_voice_search(ShellState& s) {
  if (!s.link) return;
  if (s.box_voice) {
    send_agent_request(*s.link, "voiceStop", Json::object(), ignore_reply());
    return;
  }
  s.box_voice = true;
  set_panel_voice_look(s, VoiceLook::Listening, 0);
  send_agent_request(*s.link, "voiceStart", Json{{"from", "box"}}, on_voice_start_reply(s));
}

ReplyHandler on_voice_start_reply(ShellState& s) {
  return [slot = s.slot, post = s.post](ReplyOutcome outcome) {
    std::optional<std::string> reason;
    if (!outcome.ok()) {
      reason = "crashed";
    } else if (const Json& r = outcome.result; r.is_object()) {
      auto started = r.find("started");
      if (started != r.end() && started->is_boolean() && !started->get<bool>()) reason = text_of(r, "reason");
    }
    if (!reason || !slot || !post) return;
    post([slot, reason = std::move(*reason)] {
      slot->with([&](ShellState& st) {
        on_voice_start_failed(st, reason);
        refresh_shell(st);
      });
    });
  };
}

void on_voice_start_failed(ShellState& s, const std::string& reason) {
  rest_look(s);
  if (reason == "model") {
    // The window offers the voice models; the bar makes way for it.
    if (!s.panel.window_mode) finish_panel_search(s);
    if (s.link) send_agent_request(*s.link, "openWindow", Json{{"offerVoice", true}}, ignore_reply());
    return;
  }
  show_panel_message(s, std::string(voice_failure_text(reason)));
}

void handle_voice_event(ShellState& s, const Json& data) {
  if (!s.box_voice || !data.is_object()) return;
  auto state = data.find("state");
  if (state == data.end() || !state->is_string()) return;
  const std::string& name = state->get_ref<const std::string&>();
  if (name == "listening") {
    double level = 0;
    if (auto l = data.find("level"); l != data.end() && l->is_number()) level = l->get<double>();
    set_panel_voice_look(s, VoiceLook::Listening, level);
  } else if (name == "transcribing") {
    set_panel_voice_look(s, VoiceLook::Transcribing);
  } else if (name == "done") {
    s.box_voice = false;
    set_panel_voice_look(s, VoiceLook::Idle);
    finish_panel_search(s);
  } else if (name == "failed") {
    rest_look(s);
    show_panel_message(s, std::string(voice_failure_text(text_of(data, "reason"))));
  } else if (name == "cancelled") {
    rest_look(s);
  }
}

void cancel_box_voice(ShellState& s) {
  if (!s.box_voice) return;
  // The agent's "cancelled" that follows finds no search running and is
  // ignored, and a window hidden by Esc keeps its look until it is shown
  // again: the look is put at rest here.
  rest_look(s);
  if (s.link) send_agent_request(*s.link, "voiceCancel", Json::object(), ignore_reply());
}

std::string_view voice_failure_text(std::string_view reason) {
  if (reason == "helper") return "Voice search is missing from this installation";
  if (reason == "no-speech") return "Didn't catch that. Try again.";
  if (reason == "microphone") return "Couldn't open the microphone";
  if (reason == "no-microphone") return "No microphone found";
  return "Voice search stopped unexpectedly";
}

}  // namespace morvel::shell
