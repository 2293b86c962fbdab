#include "shell/panel.h"

#include <cmath>

#include "shell/texts.h"
#include "shell/tray_menu.h"

namespace morvel::shell {
namespace {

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
  if (mic.empty()) return MicLook{false, "Search by voice", false};
  return MicLook{true, "Search by voice. " + std::string(mic) + ".", sound == SoundState::Muted};
}

std::string window_label(const ShellState& s) {
  std::string text = progress_line(s) + "\n" + listening_line(s);
  if (auto mic = microphone_line(s.sound); !mic.empty()) (text += ". ") += mic;
  return text;
}

std::vector<ButtonLook> window_buttons(const ShellState& s) {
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

void show_search_panel(ShellState& s, bool voice) {
  (void)voice;
  PanelPort* panel = s.panel.port.get();
  if (!panel) return;
  if (!(s.panel.window_mode && panel->visible())) {
    panel->clear_field();
    const ScreenRect frame = panel->frame();
    if (auto at = place_panel(panel->monitors(), panel->primary_monitor(), panel->pointer(), frame.width,
                              frame.height))
      panel->move_to(at->first, at->second);
  }
  panel->present();
}

}  // namespace morvel::shell
