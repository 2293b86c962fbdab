// The search panel's logic, shared by tray mode (a floating bar that a
// shortcut brings up) and window mode (the shell's only window, with a status
// label and four buttons under the field): where it goes, how Enter, Esc and
// focus loss put it away, its placeholder's voice looks and messages, and
// what its microphone button and, in window mode, its label and buttons show.
//
//   auto at = place_panel(panel.monitors(), panel.primary_monitor(), panel.pointer(), 640, 136);
//   show_search_panel(state, /*voice=*/false);
#pragma once

#include <cstdint>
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

// The placeholder's looks during a voice search.
enum class VoiceLook { Idle, Listening, Transcribing };

// The microphone's red at this listening level: 0.45 + 0.55 × the level
// clamped to 0..1.
double tint_alpha(double level);

// Shows the panel on the screen under the pointer with an empty field and
// the keyboard focus in it; for a voice search, with the listening look. In
// window mode a visible window is only brought to the front. In tray mode
// the window that had the focus is remembered.
void show_search_panel(ShellState& s, bool voice);

// Enter: asks the agent to open the window on the trimmed text (or on
// nothing), then `finish_panel_search`.
void submit_panel_text(ShellState& s, std::string_view text);
// After a search went to the agent: the window clears its field; the bar
// goes away without "boxClosed" (the window is about to show the search).
void finish_panel_search(ShellState& s);
// Esc, with whether the field was empty: cancels the panel's voice search;
// the bar goes away and gives the focus back; the window hides when its
// field was empty, else clears it.
void cancel_panel(ShellState& s, bool field_empty);
// The bar lost the focus (tray mode): it goes away, the focus stays where
// the user put it.
void on_panel_focus_lost(ShellState& s);
// Puts a visible bar away and tells the agent ("boxClosed"); a hidden one
// is left alone.
void close_search_panel(ShellState& s);

void set_panel_voice_look(ShellState& s, VoiceLook look, double level = 0);
// Shows the text in the placeholder for 4 s.
void show_panel_message(ShellState& s, const std::string& text);
// The message timer: back to "Search your photos" unless something else
// changed the placeholder since the message took `token`.
void restore_panel_placeholder(ShellState& s, uint64_t token);

}  // namespace morvel::shell
