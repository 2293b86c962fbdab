// The search panel's logic, shared by tray mode (a floating bar that a
// shortcut brings up) and window mode (the shell's only window, with a status
// label and four buttons under the field): where it goes, what its
// microphone button and, in window mode, its label and buttons show.
//
//   auto at = place_panel(panel.monitors(), panel.primary_monitor(), panel.pointer(), 640, 136);
//   show_search_panel(state, /*voice=*/false);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/state.h"

namespace morvel::shell {

inline constexpr int kPanelWidth = 640;
inline constexpr int kTrayPanelHeight = 60;
inline constexpr int kWindowHeight = 136;
inline constexpr const char* kPlaceholder = "Search your photos";

// Where a w × h panel goes: on the first monitor whose frame holds the
// pointer, edges included (else the primary one), centred across its work
// area with its middle at 28% of the work area's height from the top.
// Halves round away from zero. Nothing when there is no monitor.
std::optional<std::pair<int, int>> place_panel(const std::vector<Monitor>& monitors,
                                               std::optional<std::size_t> primary,
                                               std::optional<ScreenPoint> pointer, int w, int h);

// The microphone button for the microphone's state.
MicLook mic_look(SoundState sound);

// Window mode: the label's two lines, the four buttons in tag order, and the
// command word of a button's tag (empty for any other tag).
std::string window_label(const ShellState& s);
std::vector<ButtonLook> window_buttons(const ShellState& s);
std::string_view window_button_command(int tag);

// Shows the panel on the screen under the pointer with an empty field and
// the keyboard focus in it. In window mode a visible window is only brought
// to the front.
void show_search_panel(ShellState& s, bool voice);

}  // namespace morvel::shell
