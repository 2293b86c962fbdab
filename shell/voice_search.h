// Voice search from the panel: the microphone button (or the voice
// shortcut) asks the agent to start one, a second press to stop listening,
// closing the panel cancels it; the agent's "voice" events show in the
// panel's placeholder.
//
//   toggle_voice_search(state);                         // voiceStart {"from":"box"}
//   handle_voice_event(state, {"state":"listening","level":0.4});
#pragma once

#include <string>
#include <string_view>

#include "shell/state.h"

namespace morvel::shell {

// Starts a voice search from the panel, or stops the one that runs.
void toggle_voice_search(ShellState& s);
// The reply to voiceStart: a refusal or an error posts
// `on_voice_start_failed` with its reason ("crashed" for an error).
ReplyHandler on_voice_start_reply(ShellState& s);
// A start that failed: for a missing model the window is asked to offer
// it; any other reason shows for 4 s.
void on_voice_start_failed(ShellState& s, const std::string& reason);
// A "voice" event; ignored unless a panel search runs.
void handle_voice_event(ShellState& s, const Json& data);
// Cancels the panel's voice search, if one runs, and puts the panel's look
// at rest.
void cancel_box_voice(ShellState& s);
// The panel's text for a failure reason.
std::string_view voice_failure_text(std::string_view reason);

}  // namespace morvel::shell
