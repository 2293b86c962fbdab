#include "shell/app.h"

#include "core/fault.h"
#include "shell/panel.h"
#include "shell/shortcuts.h"
#include "shell/tray_menu.h"
#include "shell/voice_search.h"

namespace morvel::shell {
namespace {

using namespace std::chrono_literals;

bool is_text(const Json& data, const char* key, std::string_view value) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Sends a request whose successful result is applied to the state.
void ask(ShellState& s, std::string_view method, void (*apply)(ShellState&, const Json&)) {
  if (!s.link) return;
  send_agent_request(*s.link, method, Json::object(), apply_reply(s.slot, apply));
}

// The "freed" line lasts a minute; with no event due meanwhile, a timer
// brings the surfaces back to the plain progress line when it ends.
void schedule_freed_refresh(ShellState& s) {
  if (s.cleanup.kind != CleanupView::Kind::Freed || !s.timers || !s.slot) return;
  const auto due = s.cleanup.at + 60s;
  const auto now = s.clock();
  if (due <= now || s.freed_refresh_due == due) return;
  s.freed_refresh_due = due;
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  s.timers->after(delay, [slot = s.slot, due] {
    slot->with([&](ShellState& st) {
      if (st.freed_refresh_due != due) return;
      st.freed_refresh_due.reset();
      refresh_shell(st);
    });
  });
}

// Events come in bursts (thousands of "progress" lines while indexing) and
// each is applied to the state at once, but the surfaces are dear to rebuild:
// one refresh waits on the main queue behind the events already posted and
// shows the state they leave, whatever came meanwhile.
void refresh_after_event(ShellState& s) {
  if (!s.post || !s.slot) {
    refresh_shell(s);
    return;
  }
  if (s.refresh_queued) return;
  s.refresh_queued = true;
  s.post([slot = s.slot] {
    slot->with([](ShellState& st) {
      st.refresh_queued = false;
      refresh_shell(st);
    });
  });
}

}  // namespace

void ShellSlot::fill(ShellState state) {
  if (state_) fault("the shell state was filled twice");
  state_ = std::move(state);
  state_->slot = this;
}

void ShellSlot::enter() {
  if (borrowed_) fault("the shell state was borrowed twice");
  borrowed_ = true;
}

ShellSlot* home_of(const ShellState& s) { return s.slot; }

ReplyHandler apply_reply(ShellSlot* slot, void (*apply)(ShellState&, const Json&)) {
  return [slot, apply](ReplyOutcome outcome) {
    if (!outcome.ok() || !slot) return;
    slot->with([&](ShellState& s) {
      apply(s, outcome.result);
      refresh_shell(s);
    });
  };
}

ReplyHandler ask_status_again(ShellSlot* slot) {
  return [slot](ReplyOutcome) {
    if (slot) slot->with([](ShellState& s) { ask(s, "status", apply_status); });
  };
}

ReplyHandler ask_voice_settings_again(ShellSlot* slot) {
  return [slot](ReplyOutcome) {
    if (slot) slot->with([](ShellState& s) { reask_voice_settings(s); });
  };
}

void reask_voice_settings(ShellState& s) { ask(s, "voiceSettings", apply_voice_settings); }

void handle_agent_event(ShellState& s, std::string_view name, const Json& data) {
  if (name == "progress") {
    apply_status(s, data);
  } else if (name == "account") {
    apply_account_status(s, data);
  } else if (name == "sync") {
    apply_sync_status(s, data);
  } else if (name == "cleanup") {
    apply_cleanup(s, data);
  } else if (name == "sound") {
    s.sound = sound_from(data);
  } else if (name == "voice") {
    handle_voice_event(s, data);
  } else if (name == "models") {
    if (is_text(data, "state", "done") && (is_text(data, "bundle", "voice") || is_text(data, "bundle", "wake")))
      reask_voice_settings(s);
  } else if (name == "listening") {
    const Json* state = nullptr;
    if (data.is_object())
      if (auto it = data.find("state"); it != data.end() && it->is_string()) state = &*it;
    s.listening = state ? state->get<std::string>() : "off";
    update_listening_for(s);
  } else if (name == "shortcuts") {
    on_shortcuts_event(s, data);
    return;  // nothing shown depends on the shortcuts
  } else if (name == "shortcutsPaused") {
    bool paused = false;
    if (data.is_object())
      if (auto it = data.find("paused"); it != data.end() && it->is_boolean()) paused = it->get<bool>();
    pause_shortcuts(s, paused);
    return;
  } else {
    return;  // greeting events and those meant for the window
  }
  refresh_after_event(s);
}

void refresh_shell(ShellState& s) {
  if (s.tray) {
    const TrayIconKind kind = choose_tray_icon(s);
    if (kind != s.current_icon) {
      // A picture that cannot be shown is not tried again until the kind
      // changes; the previous one stays.
      (void)s.tray->set_icon(kind);
      s.current_icon = kind;
    }
    s.tray->set_tooltip(tray_tooltip(s));
    (void)s.tray->set_menu(build_tray_menu(s));  // a failure keeps the previous menu
  }
  if (PanelPort* panel = s.panel.port.get()) {
    panel->set_mic_look(mic_look(s.sound));
    if (s.panel.window_mode) {
      panel->set_status_label(window_label(s));
      panel->set_buttons(window_buttons(s));
    }
  }
  schedule_freed_refresh(s);
}

void run_menu_command(ShellState& s, std::string_view command) {
  if (!s.link) return;
  AgentLink& link = *s.link;
  if (command == "open") {
    send_agent_request(link, "openWindow", Json::object(), ignore_reply());
  } else if (command == "pause") {
    send_agent_request(link, s.paused ? "resume" : "pause", Json::object(), ask_status_again(s.slot));
  } else if (command == "listen") {
    send_agent_request(link, "setVoiceSettings", Json{{"listen", !wake_listening_on(s)}},
                       ask_voice_settings_again(s.slot));
  } else if (command == "unmute") {
    send_agent_request(link, "unmuteMicrophone", Json::object(), apply_reply(s.slot, apply_sound_status));
  } else if (command == "signin") {
    send_agent_request(link, "openWindow", Json{{"view", "account"}}, ignore_reply());
  } else if (command == "quit") {
    send_agent_request(link, "quit", Json::object(), ignore_reply());
  }
}

}  // namespace morvel::shell
