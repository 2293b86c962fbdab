/*
 * Loads the stored search and voice combinations into the shared state and clears the shell's
 * registration report. A failed read, a missing key and an empty value all give the default.
 */
#include "agent/companion/shortcut_state.h"

#include "db/settings.h"

namespace morvel::agent {

namespace {
std::string setting_or(db::Connection& rw, std::string_view key, const char* fallback) {
  auto value = db::get_setting(rw, key);
  if (!value || !*value || (*value)->empty()) return fallback;
  return **value;
}
}  // namespace

void load_shortcuts(ShortcutState& state, db::Connection& rw) {
  std::string search = setting_or(rw, "shortcut.search", kDefaultSearchShortcut);
  std::string voice = setting_or(rw, "shortcut.voice", kDefaultVoiceShortcut);
  std::lock_guard lock(state.lock);
  state.search = std::move(search);
  state.voice = std::move(voice);
  state.report = nullptr;
}

}  // namespace morvel::agent
