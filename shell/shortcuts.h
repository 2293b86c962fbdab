// The two global shortcuts: the search shortcut brings up the panel, the
// voice shortcut brings it up and starts a voice search. The agent hands
// their texts over ("shortcuts"); the shell registers them, reports which it
// could ("shortcutsRegistered"), and lets them go for a while when asked
// ("shortcutsPaused", while the window records a new shortcut).
//
//   on_shortcuts_event(state, {"search":"control+super+KeyB","voice":"super+shift+Space"});
//   // the registrar reports a press:
//   on_shortcut_event(*ids, post, slot, id, /*pressed=*/true);
#pragma once

#include <optional>
#include <string>

#include "shell/state.h"

namespace morvel::shell {

// The data of a "shortcuts" event or the "shortcuts" result: both texts must
// be there; a changed pair is registered and reported.
void on_shortcuts_event(ShellState& s, const Json& data);

// Registers the pair; gives the report {"portal":false,"search":…,"voice":…},
// or nothing when the pair is the one applied last.
std::optional<Json> apply_shortcuts(ShellState& s, const std::string& search, const std::string& voice);

// Registers one shortcut: null, "unreadable" or "taken" (with a note on
// standard error for the last two).
Json register_shortcut(ShellState& s, const std::string& text, bool voice);

// "shortcutsPaused": true lets every shortcut go for 30 s (or until a false
// comes); false takes them back at once unless some are registered.
void pause_shortcuts(ShellState& s, bool paused);

// The registrar's report of a press or release, on any thread: a press of a
// registered shortcut posts `on_shortcut_pressed` to the main thread.
void on_shortcut_event(ShortcutIds& ids, const PostToMain& post, ShellSlot* slot, uint32_t id, bool pressed);

// Shows the panel; the voice shortcut also starts (or stops) a voice search;
// in tray mode the agent may start the window ahead of need.
void on_shortcut_pressed(ShellState& s, bool voice);

}  // namespace morvel::shell
