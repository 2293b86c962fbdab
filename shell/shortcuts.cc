/*
 * Turns the agent's two shortcut texts into registered global keys and reports the outcome back as
 * "shortcutsRegistered", ignoring any reply. Successful registrations are kept in the registry's
 * list together with their voice flag. After each apply, that list is copied into a lock-guarded
 * ids table, which `on_shortcut_event` reads on whatever thread the registrar uses before posting
 * a press to the main thread through the slot. Pausing releases the keys and empties that table.
 * It also arms a 30 s timer that carries a token, and a resume forgets the last pair so that
 * applying it again is not skipped.
 */
#include "shell/shortcuts.h"

#include <chrono>

#include "shell/app.h"
#include "shell/panel.h"
#include "shell/voice_search.h"

namespace morvel::shell {
namespace {

// A null note sink drops the line silently.
void note(ShellState& s, const std::string& line) {
  if (s.note) s.note(line);
}

// Only the registry's own list is emptied here; callers refresh or clear the shared ids table
// themselves.
void unregister_all(ShellState& s) {
  for (const auto& r : s.shortcuts.registered) s.shortcuts.registrar->unregister_shortcut(r.id);
  s.shortcuts.registered.clear();
}

// Without a link the report is simply dropped.
void report(ShellState& s, Json registration) {
  if (s.link) send_agent_request(*s.link, "shortcutsRegistered", std::move(registration), ignore_reply());
}

}  // namespace

// Both keys must be present and both must be strings, or the whole event is ignored and the keys
// already registered stay, e.g. {"search":5,...} or an array.
void on_shortcuts_event(ShellState& s, const Json& data) {
  if (!data.is_object()) return;
  auto search = data.find("search");
  auto voice = data.find("voice");
  if (search == data.end() || voice == data.end() || !search->is_string() || !voice->is_string()) return;
  if (auto registration = apply_shortcuts(s, search->get<std::string>(), voice->get<std::string>()))
    report(s, std::move(*registration));
}

// The old set is released before the new one is registered, so a text kept from the previous pair
// is not refused as held by this process. The pair is recorded before registering, so a pair that
// failed in part still counts as applied and is not retried when it comes again. Equal texts
// register once; the second gets "taken".
std::optional<Json> apply_shortcuts(ShellState& s, const std::string& search, const std::string& voice) {
  ShortcutRegistry& r = s.shortcuts;
  if (!r.registrar) return std::nullopt;
  if (r.last_pair && r.last_pair->first == search && r.last_pair->second == voice) return std::nullopt;
  r.last_pair = {search, voice};
  unregister_all(s);
  Json search_status = register_shortcut(s, search, false);
  Json voice_status = register_shortcut(s, voice, true);
  {
    // The ids table is read by `on_shortcut_event` off the main thread, hence the lock.
    std::lock_guard lock(r.ids->lock);
    r.ids->entries = r.registered;
  }
  return Json{{"portal", false}, {"search", search_status}, {"voice", voice_status}};
}

// Parse errors give "unreadable" and registration errors give "taken", each with a note. Only
// successes are recorded, so a failed search shortcut leaves the voice one working.
Json register_shortcut(ShellState& s, const std::string& text, bool voice) {
  ShortcutRegistry& r = s.shortcuts;
  auto id = r.registrar->parse(text);
  if (!id) {
    note(s, "morvel-shell: " + text + " is not a shortcut: " + id.error().text() + "\n");
    return "unreadable";
  }
  if (auto taken = r.registrar->register_shortcut(*id); !taken) {
    note(s, "morvel-shell: " + text + " could not be registered: " + taken.error().text() + "\n");
    return "taken";
  }
  r.registered.push_back({*id, voice});
  return nullptr;
}

void pause_shortcuts(ShellState& s, bool paused) {
  ShortcutRegistry& r = s.shortcuts;
  // Bumped on every call, even without a registrar, so a timer armed by an earlier pause sees a
  // different token and does nothing.
  const uint64_t token = ++s.shortcut_pause_token;
  if (!r.registrar) return;
  if (paused) {
    unregister_all(s);
    {
      std::lock_guard lock(r.ids->lock);
      r.ids->entries.clear();
    }
    if (s.timers && s.slot) {
      // The task holds only the slot and token and reaches the state through the slot when it
      // runs.
      s.timers->after(std::chrono::seconds(30), [slot = s.slot, token] {
        slot->with([token](ShellState& st) {
          if (st.shortcut_pause_token == token) pause_shortcuts(st, false);
        });
      });
    }
    return;
  }
  // Keys registered while paused, by a new pair, are kept as they are.
  if (!r.registered.empty()) return;
  // Forgotten first, so that applying it again is not taken for no change.
  auto pair = std::exchange(r.last_pair, std::nullopt);
  if (!pair) return;
  if (auto registration = apply_shortcuts(s, pair->first, pair->second)) report(s, std::move(*registration));
}

// Releases are ignored. The lookup is done under the lock, and the task posted carries only the
// slot and a bool, not a reference to the table. An unknown id, an empty post function or a null
// slot drops the press.
void on_shortcut_event(ShortcutIds& ids, const PostToMain& post, ShellSlot* slot, uint32_t id, bool pressed) {
  if (!pressed) return;
  std::optional<bool> voice;
  {
    std::lock_guard lock(ids.lock);
    for (const auto& e : ids.entries)
      if (e.id == id) voice = e.voice;
  }
  if (!voice || !post || !slot) return;
  post([slot, voice = *voice] { slot->with([voice](ShellState& s) { on_shortcut_pressed(s, voice); }); });
}

// The panel is shown before the voice search toggles, so the search starts with the panel up; a
// second voice press stops the search.
void on_shortcut_pressed(ShellState& s, bool voice) {
  show_search_panel(s, voice);
  if (voice) toggle_voice_search(s);
  if (!s.panel.window_mode && s.link) send_agent_request(*s.link, "prepareWindow", Json::object(), ignore_reply());
}

}  // namespace morvel::shell
