/*
 * Turns one ShellState into what the tray shows: the icon kind, the tooltip text and the menu
 * rows. Every row is a MenuRow of title, command, enabled flag and separator flag. State lines
 * carry an empty command and are never enabled. The tooltip and the menu take their progress,
 * listening, microphone, sign-out and sync lines from the same helpers, so the two always agree.
 * Each function only reads the state.
 */
#include "shell/tray_menu.h"

#include "shell/texts.h"

namespace morvel::shell {
namespace {

using Kind = CleanupView::Kind;

MenuRow item(std::string title, std::string command, bool enabled = true) {
  return MenuRow{std::move(title), std::move(command), enabled, false};
}
// A state line: shown, never chosen.
MenuRow line(std::string title) { return MenuRow{std::move(title), "", false, false}; }
MenuRow separator() { return MenuRow{"", "", false, true}; }

std::string sync_line(const std::string& name) { return name + " wants to sync with this account"; }

}  // namespace

// While paused it stays enabled, so the same row works as "Resume indexing". Freeing space keeps
// it enabled even with a complete index.
bool pause_enabled(const ShellState& s) {
  return !(s.complete && !s.paused && s.cleanup.kind != Kind::Freeing);
}

// With listening on it stays pressable without voice models, so listening can still be stopped.
bool listen_enabled(const ShellState& s) { return wake_listening_on(s) || s.voice_ready; }

std::string pause_title(const ShellState& s) { return s.paused ? "Resume indexing" : "Pause indexing"; }

// The checks go in order of priority: Attention, then Listening, then Busy, then Idle. A muted
// microphone raises Attention only while wake listening is on.
TrayIconKind choose_tray_icon(const ShellState& s) {
  // Unknown and Ready both count as usable.
  const bool mic_unusable = s.sound == SoundState::Muted || s.sound == SoundState::Absent;
  if (s.signed_out_elsewhere || s.sync_pending_name || (wake_listening_on(s) && mic_unusable))
    return TrayIconKind::Attention;
  if (wake_listening_on(s)) return TrayIconKind::Listening;
  // Compacting counts as busy even while paused, but freeing space stops counting once paused.
  // Paused with Freeing is Idle; paused with Compacting is Busy.
  if ((!s.complete && !s.paused) || s.cleanup.kind == Kind::Compacting ||
      (s.cleanup.kind == Kind::Freeing && !s.paused))
    return TrayIconKind::Busy;
  return TrayIconKind::Idle;
}

std::string tray_tooltip(const ShellState& s) {
  std::string text = "Morvel\n" + progress_line(s) + "\n" + listening_line(s);
  // microphone_line is empty for Ready and Unknown, so only a muted or absent microphone adds a
  // line.
  if (auto mic = microphone_line(s.sound); !mic.empty()) (text += "\n") += mic;
  if (s.signed_out_elsewhere) text += "\nSigned out of Morvel on this computer";
  if (s.sync_pending_name) text += "\n" + sync_line(*s.sync_pending_name);
  return text;
}

// A fixed frame of open, progress, pause, listening, listen and quit rows. The microphone,
// signed-out and sync-request blocks go in only when their state calls for them.
std::vector<MenuRow> build_tray_menu(const ShellState& s) {
  std::vector<MenuRow> rows;
  rows.push_back(item("Open Morvel", "open"));
  rows.push_back(separator());
  rows.push_back(line(progress_line(s)));
  rows.push_back(item(pause_title(s), "pause", pause_enabled(s)));
  rows.push_back(separator());
  rows.push_back(line(listening_line(s)));
  // Only a muted microphone gets an action row; an absent one gets just its state line.
  if (s.sound == SoundState::Muted) {
    rows.push_back(line("Microphone is muted"));
    rows.push_back(item("Unmute microphone", "unmute"));
  } else if (s.sound == SoundState::Absent) {
    rows.push_back(line("No microphone connected"));
  }
  // Both titles carry the same "listen" command; only the wording follows the state.
  rows.push_back(item(wake_listening_on(s) ? "Stop listening" : "Listen for the wake phrase", "listen",
                      listen_enabled(s)));
  if (s.signed_out_elsewhere) {
    rows.push_back(separator());
    rows.push_back(line("Signed out of Morvel on this computer"));
    rows.push_back(item("Sign in", "signin"));
  }
  if (s.sync_pending_name) {
    rows.push_back(separator());
    rows.push_back(line(sync_line(*s.sync_pending_name)));
    // This row uses the same "signin" command as the "Sign in" row above.
    rows.push_back(item("Review in Settings", "signin"));
  }
  rows.push_back(separator());
  rows.push_back(item("Quit Morvel", "quit"));
  return rows;
}

}  // namespace morvel::shell
