/*
 * Runs the search panel's logic over the `PanelPort` held in `ShellState`, and every entry point
 * returns at once when there is no port. Showing places the bar and, in tray mode, remembers the
 * window that had the focus so Esc can give it back once. In window mode the window is never moved
 * while visible and is only cleared or hidden. `message_counter` ties the placeholder's changes
 * together: putting away, each voice look and each message bump it, and a message's timer restores
 * the placeholder only while the counter still equals the token it took.
 */
#include "shell/panel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/utf8.h"
#include "shell/app.h"
#include "shell/texts.h"
#include "shell/tray_menu.h"
#include "shell/voice_search.h"

namespace morvel::shell {
namespace {

// Edges count as inside, and the sums are taken in double so that x + width cannot overflow int; a
// pointer on a shared edge goes to the earlier monitor in the list.
bool holds(const ScreenRect& r, ScreenPoint p) {
  return p.x >= r.x && p.x <= static_cast<double>(r.x) + r.width && p.y >= r.y &&
         p.y <= static_cast<double>(r.y) + r.height;
}

}  // namespace

std::optional<std::pair<int, int>> place_panel(const std::vector<Monitor>& monitors,
                                               std::optional<std::size_t> primary,
                                               std::optional<ScreenPoint> pointer, int w, int h) {
  const Monitor* chosen = nullptr;
  if (pointer) {
    for (const Monitor& m : monitors) {
      if (holds(m.frame, *pointer)) {
        chosen = &m;
        break;
      }
    }
  }
  // Order of choice: the monitor under the pointer, then the primary one if its index is in range,
  // then the first.
  if (!chosen && primary && *primary < monitors.size()) chosen = &monitors[*primary];
  if (!chosen && !monitors.empty()) chosen = &monitors.front();
  if (!chosen) return std::nullopt;
  const ScreenRect& wa = chosen->work_area;
  // std::round takes halves away from zero.
  const int x = static_cast<int>(std::round(wa.x + (wa.width - w) * 0.5));
  const int y = static_cast<int>(std::round(wa.y + wa.height * 0.28 - h * 0.5));
  return std::pair{x, y};
}

MicLook mic_look(SoundState sound) {
  const std::string_view mic = microphone_line(sound);
  // No microphone line for this state: both flags are off and the text is the plain phrase.
  if (mic.empty()) return MicLook{false, "Search by voice", false};
  return MicLook{true, "Search by voice. " + std::string(mic) + ".", sound == SoundState::Muted};
}

std::string window_label(const ShellState& s) {
  std::string text = progress_line(s) + "\n" + listening_line(s);
  // ". " and the microphone line are appended only when that line is not empty.
  if (auto mic = microphone_line(s.sound); !mic.empty()) (text += ". ") += mic;
  return text;
}

std::vector<ButtonLook> window_buttons(const ShellState& s) {
  // The order is the tag order that `window_button_command` maps back to commands.
  return {
      {pause_title(s), pause_enabled(s)},
      {wake_listening_on(s) ? "Stop listening" : "Start listening", listen_enabled(s)},
      {"Open Morvel", true},
      {"Quit Morvel", true},
  };
}

std::string_view window_button_command(int tag) {
  switch (tag) {
    case 0: return "pause";
    case 1: return "listen";
    case 2: return "open";
    case 3: return "quit";
    default: return "";
  }
}

// Level 0.5 gives 0.725; a level of 2 clamps to 1.0 and a negative one to 0.45.
double tint_alpha(double level) { return 0.45 + 0.55 * std::clamp(level, 0.0, 1.0); }

void show_search_panel(ShellState& s, bool voice) {
  PanelPort* panel = s.panel.port.get();
  if (!panel) return;
  const bool window_mode = s.panel.window_mode;
  const bool visible = panel->visible();
  if (!(window_mode && visible)) {
    // Remembered only when the bar was hidden, so showing it again while up keeps the window
    // recorded first.
    if (!window_mode && !visible) s.panel.reactivate = panel->active_window();
    panel->clear_field();
    const ScreenRect frame = panel->frame();
    // Placement uses the panel's current size; with no monitors the panel stays where it was.
    if (auto at = place_panel(panel->monitors(), panel->primary_monitor(), panel->pointer(), frame.width,
                              frame.height))
      panel->move_to(at->first, at->second);
  }
  panel->present();
  // Set after presenting, so the listening look also clears the field.
  if (voice) set_panel_voice_look(s, VoiceLook::Listening, 0);
}

void submit_panel_text(ShellState& s, std::string_view text) {
  const std::string_view query = trim_unicode_space(text);
  if (s.link)
    send_agent_request(*s.link, "openWindow", query.empty() ? Json::object() : Json{{"query", std::string(query)}},
                       ignore_reply());
  finish_panel_search(s);
}

namespace {

// The bar's quiet put-away: hidden, placeholder and microphone back to rest.
void put_away(ShellState& s) {
  s.panel.port->hide();
  // The bump leaves any pending message timer with nothing to do.
  ++s.panel.message_counter;
  s.panel.port->set_placeholder(kPlaceholder);
  s.panel.port->set_mic_tint(std::nullopt);
}

}  // namespace

void finish_panel_search(ShellState& s) {
  if (!s.panel.port) return;
  // The window stays up; only its field is cleared.
  if (s.panel.window_mode) {
    s.panel.port->clear_field();
    return;
  }
  put_away(s);
}

void cancel_panel(ShellState& s, bool field_empty) {
  if (!s.panel.port) return;
  // The voice search is cancelled before the panel goes away in either mode.
  cancel_box_voice(s);
  if (s.panel.window_mode) {
    if (field_empty) s.panel.port->hide();
    else s.panel.port->clear_field();
    return;
  }
  close_search_panel(s);
  // The exchange empties the remembered window, so it is given the focus at most once.
  if (auto window = std::exchange(s.panel.reactivate, std::nullopt)) s.panel.port->activate_window(*window);
}

void on_panel_focus_lost(ShellState& s) {
  // Focus loss means nothing in window mode.
  if (!s.panel.port || s.panel.window_mode) return;
  cancel_box_voice(s);
  close_search_panel(s);
}

void close_search_panel(ShellState& s) {
  // A hidden bar sends nothing, so "boxClosed" is not repeated.
  if (!s.panel.port || !s.panel.port->visible()) return;
  put_away(s);
  if (s.link) send_agent_request(*s.link, "boxClosed", Json::object(), ignore_reply());
}

void set_panel_voice_look(ShellState& s, VoiceLook look, double level) {
  PanelPort* panel = s.panel.port.get();
  if (!panel) return;
  switch (look) {
    case VoiceLook::Idle:
      panel->set_placeholder(kPlaceholder);
      panel->set_mic_tint(std::nullopt);
      break;
    case VoiceLook::Listening:
      panel->clear_field();
      panel->set_placeholder("Listening");
      panel->set_mic_tint(tint_alpha(level));
      break;
    case VoiceLook::Transcribing:
      panel->clear_field();
      panel->set_placeholder("Working out what you said");
      panel->set_mic_tint(std::nullopt);
      break;
  }
  // Any look change invalidates a pending message's restore.
  ++s.panel.message_counter;
}

void show_panel_message(ShellState& s, const std::string& text) {
  PanelPort* panel = s.panel.port.get();
  if (!panel) return;
  panel->clear_field();
  panel->set_placeholder(text);
  // Counter 4: the message takes token 5; a voice look before 4 s moves the counter to 6, so the
  // timer's restore finds 6 ≠ 5 and leaves the placeholder.
  const uint64_t token = ++s.panel.message_counter;
  // Without timers or a slot, the message stays until something else changes the placeholder.
  if (!s.timers || !s.slot) return;
  s.timers->after(std::chrono::seconds(4), [slot = s.slot, token] {
    // The timer reaches the state only through the slot it captured, never through `s` itself.
    slot->with([token](ShellState& st) { restore_panel_placeholder(st, token); });
  });
}

void restore_panel_placeholder(ShellState& s, uint64_t token) {
  if (s.panel.port && s.panel.message_counter == token) s.panel.port->set_placeholder(kPlaceholder);
}

}  // namespace morvel::shell
