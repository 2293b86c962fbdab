// The shell's main-thread side: the slot that owns `ShellState`, the agent's
// events, the reply handlers that apply results, the menu's commands and the
// refresh that brings every visible surface up to date.
//
//   ShellSlot slot;
//   slot.fill(std::move(state));
//   slot.with([&](ShellState& s) { handle_agent_event(s, "progress", data); });
//
// Everything here runs on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/state.h"

namespace morvel::shell {

// Owns `ShellState` for the main thread: empty until start-up fills it once;
// every task reaches it through `with`, which does nothing while it is empty.
class ShellSlot {
 public:
  void fill(ShellState state);
  bool filled() const { return state_.has_value(); }

  // Runs `f` with the state borrowed for writing. Borrowing it again while
  // it is borrowed is a programming error.
  template <typename F>
  void with(F&& f) {
    if (!state_) return;
    enter();
    f(*state_);
    borrowed_ = false;
  }

 private:
  void enter();

  std::optional<ShellState> state_;
  bool borrowed_ = false;
};

// Runs one agent event against the state and refreshes what it changed. The
// refresh is queued behind the events already posted, so a burst of them is
// shown once, as it leaves the state.
void handle_agent_event(ShellState& s, std::string_view name, const Json& data);

// Brings the tray icon, tooltip and menu, the microphone button and, in
// window mode, the window's label and buttons up to date.
void refresh_shell(ShellState& s);

// Sends the request of one command word ("open", "pause", "listen",
// "unmute", "signin", "quit"); any other text sends nothing.
void run_menu_command(ShellState& s, std::string_view command);

// A handler that applies a successful result with `apply` and refreshes; an
// error reply changes nothing.
ReplyHandler apply_reply(ShellSlot* slot, void (*apply)(ShellState&, const Json&));
// Handlers that ask again whatever the outcome: status after pause or
// resume, voiceSettings after setVoiceSettings.
ReplyHandler ask_status_again(ShellSlot* slot);
ReplyHandler ask_voice_settings_again(ShellSlot* slot);
// Sends voiceSettings and applies its result.
void reask_voice_settings(ShellState& s);

// The slot a state lives in (set by `ShellSlot::fill`), for handlers that
// come back to it later.
ShellSlot* home_of(const ShellState& s);

}  // namespace morvel::shell
