// What the tray shows for a `ShellState`: the icon kind, the tooltip text and
// the menu's rows, and the rules the window's buttons share with the menu.
//
//   choose_tray_icon(s);     // TrayIconKind::Busy while indexing runs
//   tray_tooltip(s);         // "Morvel\nNo photos yet\nNot listening"
//   build_tray_menu(s);      // "Open Morvel", separator, the progress line, ...
#pragma once

#include <string>
#include <vector>

#include "shell/state.h"

namespace morvel::shell {

// Wake listening is on exactly while the agent listens or has paused
// listening for a voice search.
inline bool wake_listening_on(const ShellState& s) { return s.listening_for.has_value(); }

// "Pause indexing" can be pressed unless indexing is complete, not paused
// and no space is being freed.
bool pause_enabled(const ShellState& s);
// The listening command can be pressed while listening is on or the voice
// models are there.
bool listen_enabled(const ShellState& s);
// "Resume indexing" while paused, else "Pause indexing".
std::string pause_title(const ShellState& s);

TrayIconKind choose_tray_icon(const ShellState& s);
std::string tray_tooltip(const ShellState& s);
std::vector<MenuRow> build_tray_menu(const ShellState& s);

}  // namespace morvel::shell
