// The shell's one record of the agent's state, `ShellState`, and the
// functions that fill it from replies and events. Data of the wrong shape
// never fails: a missing key or a value of the wrong type leaves the field as
// it was, or gives the stated default.
//
//   ShellState s;                       // "Not listening", "No photos yet"
//   apply_status(s, reply.result);      // {"total":1500,"indexed":300,...}
//   progress_line(s);                   // "Indexing 300 of 1,500"
//
// Owned by the main thread; never shared with another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/link.h"
#include "shell/ports.h"

namespace morvel::shell {

class ShellSlot;

enum class SoundState { Ready, Muted, Absent, Unknown };

// What space freeing is doing.
struct CleanupView {
  enum class Kind { Idle, Freeing, Compacting, Freed };
  Kind kind = Kind::Idle;
  uint64_t reclaimed = 0;  // freeing
  uint64_t total = 0;      // freeing
  uint64_t bytes = 0;      // freed
  std::chrono::steady_clock::time_point at{};  // freed: when this amount was first seen
};

// The search panel's own state beside its window.
struct SearchPanel {
  std::unique_ptr<PanelPort> port;  // absent only in tests of the texts
  uint64_t message_counter = 0;     // every placeholder change takes the next value
  bool window_mode = false;
  // The window that had the focus when a shortcut showed the bar, given the
  // focus back when Esc puts the bar away (tray mode).
  std::optional<WindowHandle> reactivate;
};

// A registered global shortcut and whether it starts a voice search.
struct RegisteredShortcut {
  uint32_t id = 0;
  bool voice = false;

  bool operator==(const RegisteredShortcut&) const = default;
};

// The list the press handler reads, which may run off the main thread.
struct ShortcutIds {
  std::mutex lock;  // "ids"
  std::vector<RegisteredShortcut> entries;
};

struct ShortcutRegistry {
  std::unique_ptr<ShortcutRegistrar> registrar;
  // The search and voice texts last applied; none at start and while a
  // resume takes them.
  std::optional<std::pair<std::string, std::string>> last_pair;
  std::vector<RegisteredShortcut> registered;
  std::shared_ptr<ShortcutIds> ids = std::make_shared<ShortcutIds>();
};

struct ShellState {
  // Agent facts, with their values before the first reply.
  std::string listening = "off";
  std::vector<std::string> phrases;
  std::optional<std::vector<std::string>> listening_for;
  bool listening_paused = false;
  std::optional<std::string> sync_pending_name;
  CleanupView cleanup;
  int64_t total = 0;
  int64_t indexed = 0;
  bool complete = true;
  bool paused = false;
  bool voice_ready = false;
  bool signed_out_elsewhere = false;
  SoundState sound = SoundState::Unknown;

  // Windows: the tray icon in tray mode (absent in window mode), the icon it
  // shows, and the panel.
  std::unique_ptr<TrayPort> tray;
  TrayIconKind current_icon = TrayIconKind::Idle;
  SearchPanel panel;

  // The agent link, delayed work and the clock (a monotonic one).
  std::shared_ptr<AgentLink> link;
  std::shared_ptr<TimerPort> timers;
  Clock clock = [] { return std::chrono::steady_clock::now(); };

  ShortcutRegistry shortcuts;
  uint64_t shortcut_pause_token = 0;
  bool box_voice = false;

  // The main queue, for work that must wait its turn, and where notes for
  // the user's eyes go (standard error).
  PostToMain post;
  std::function<void(const std::string&)> note;

  // The slot that owns this state, for reply handlers and timers that come
  // back to it later; set when the slot is filled.
  ShellSlot* slot = nullptr;
  // When a refresh is due to drop the "freed" line, so one timer serves it.
  std::optional<std::chrono::steady_clock::time_point> freed_refresh_due;
  // A refresh waits on the main queue for the events posted before it.
  bool refresh_queued = false;
};

// Applies a status result or the data of a "progress" event.
void apply_status(ShellState& s, const Json& data);
// Applies a cleanup object (the "cleanup" event, or the status's "cleanup").
void apply_cleanup(ShellState& s, const Json& cleanup);
void apply_voice_settings(ShellState& s, const Json& settings);
void apply_sync_status(ShellState& s, const Json& data);
void apply_account_status(ShellState& s, const Json& data);
void apply_sound_status(ShellState& s, const Json& data);
// The "state" text of a sound status as a `SoundState` (unknown for anything else).
SoundState sound_from(const Json& data);
// `listening_for` and `listening_paused` from `listening` and `phrases`.
void update_listening_for(ShellState& s);

}  // namespace morvel::shell
