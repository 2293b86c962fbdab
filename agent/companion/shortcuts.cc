/*
 * Parses key combinations for the search and voice shortcuts and keeps them in the shared
 * ShortcutState. parse_key_combination splits the text on '+', checks that the last part is a key
 * and the rest are modifiers, then rebuilds it in Control, Super, Alt, Shift order. set_shortcuts
 * parses both members before it takes the lock "shortcuts". Under the lock it checks for a
 * collision, writes the settings and only then updates the state. shortcuts_registered keeps the
 * shell's report. Every method answers with the record built by record_of while the lock is held.
 */
#include "agent/companion/shortcuts.h"

#include <array>
#include <vector>

#include "agent/log_targets.h"
#include "core/log.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A key is one or more ASCII letters or digits and must not be a modifier name, so "control+super"
// has no key and "control+Ä" is refused.
bool is_key(std::string_view key) {
  if (key.empty() || modifier_from_name(key)) return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// This array is indexed by the Modifier enum's values, so its order must match the order of that
// enum.
constexpr std::array<std::string_view, 4> kCanonicalNames = {"control", "super", "alt", "shift"};

// Builds the record; the caller holds "shortcuts".
proto::Json record_of(const ShortcutState& s) {
  return proto::Json{
      {"defaults", {{"search", kDefaultSearchShortcut}, {"voice", kDefaultVoiceShortcut}}},
      {"registered", s.report},
      {"search", s.search},
      {"voice", s.voice},
  };
}

}  // namespace

std::optional<Modifier> modifier_from_name(std::string_view name) {
  for (auto n : {"control", "ctrl"})
    if (ascii_iequal(name, n)) return Modifier::Control;
  for (auto n : {"super", "cmd", "command", "meta"})
    if (ascii_iequal(name, n)) return Modifier::Super;
  for (auto n : {"alt", "option"})
    if (ascii_iequal(name, n)) return Modifier::Alt;
  if (ascii_iequal(name, "shift")) return Modifier::Shift;
  return std::nullopt;
}

Result<std::optional<std::string>> parse_key_combination(const proto::Json& params, std::string_view member,
                                                         std::string_view default_combination) {
  // Nothing here is an error. An empty optional tells set_shortcuts to keep the current
  // combination, and this also covers params that are null.
  if (!params.is_object()) return std::optional<std::string>();
  auto it = params.find(std::string(member));
  if (it == params.end()) return std::optional<std::string>();
  if (it->is_null()) return std::optional<std::string>(std::string(default_combination));
  if (!it->is_string()) return fail(std::string(member) + " is a key combination or null");

  const std::string& text = it->get_ref<const std::string&>();
  std::vector<std::string_view> parts;
  // Each '+' ends a part, and each part is trimmed. "control+" gives a final empty part, and ""
  // gives one empty part, so parts is never empty when back() is read.
  for (size_t start = 0;;) {
    size_t plus = text.find('+', start);
    parts.push_back(trim(std::string_view(text).substr(start, plus == std::string::npos ? plus : plus - start)));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  const std::string_view key = parts.back();
  if (!is_key(key)) return fail(text + " does not end in a key");

  // Duplicate modifiers collapse: "control+control+KeyB" sets present[0] twice and is written as
  // "control+KeyB".
  std::array<bool, 4> present{};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier_from_name(parts[i]);
    if (!m) return fail(std::string(parts[i]) + " is not a modifier");
    present[static_cast<size_t>(*m)] = true;
  }
  // Shift alone is not enough: "shift+KeyB" sets only present[3] and is refused.
  if (!present[size_t(Modifier::Control)] && !present[size_t(Modifier::Alt)] && !present[size_t(Modifier::Super)])
    return fail(text + " needs Control, Alt or Super");

  std::string canonical;
  // The combination "shift+super+ctrl+KeyB" sets entries 0, 1 and 3 and gives
  // "control+super+shift+KeyB". The key keeps its own case.
  for (size_t m = 0; m < present.size(); ++m)
    if (present[m]) canonical += std::string(kCanonicalNames[m]) + "+";
  canonical += key;
  return std::optional<std::string>(std::move(canonical));
}

// If either member is refused, the function returns here before the lock is taken, so neither the
// state nor the settings change.
Result<proto::Json> set_shortcuts(ShortcutState& state, db::Connection& rw, const proto::Json& params) {
  MORVEL_TRY(auto search, parse_key_combination(params, "search", kDefaultSearchShortcut));
  MORVEL_TRY(auto voice, parse_key_combination(params, "voice", kDefaultVoiceShortcut));

  proto::Json record;
  {
    std::lock_guard lock(state.lock);
    // An absent member falls back to the current value, so a new search equal to the unchanged
    // voice is caught by the check below.
    const std::string new_search = search.value_or(state.search);
    const std::string new_voice = voice.value_or(state.voice);
    if (new_search == new_voice) return fail("the two shortcuts cannot be the same keys");
    // A combination equal to its default is stored as the empty text.
    if (search)
      MORVEL_TRY_VOID(db::set_setting(rw, db::kShortcutSearch,
                                      new_search == kDefaultSearchShortcut ? "" : new_search));
    if (voice)
      MORVEL_TRY_VOID(db::set_setting(rw, db::kShortcutVoice,
                                      new_voice == kDefaultVoiceShortcut ? "" : new_voice));
    // The state is updated only after the writes have succeeded. A failed write returns early
    // through MORVEL_TRY_VOID and leaves the state as it was.
    state.search = new_search;
    state.voice = new_voice;
    record = record_of(state);
  }
  // This is logged on every success, even when params held no member and nothing changed.
  log_event(LogLevel::Info, log_target::kShortcuts, "the shortcuts were changed");
  return record;
}

proto::Json shortcuts_registered(ShortcutState& state, const proto::Json& params) {
  if (params.is_object()) {
    // Only string members are warned about. A null or other value in that member logs nothing.
    auto warn = [&](const char* member, const char* message) {
      auto it = params.find(member);
      if (it != params.end() && it->is_string())
        log_event(LogLevel::Warn, log_target::kShortcuts, message, {field_text("why", it->get<std::string>())});
    };
    warn("search", "the search shortcut was not registered");
    warn("voice", "the voice shortcut was not registered");
  }
  std::lock_guard lock(state.lock);
  // The report is kept whatever its JSON type, including a report that is not an object.
  state.report = params;
  return record_of(state);
}

proto::Json shortcuts_json(ShortcutState& state) {
  std::lock_guard lock(state.lock);
  return record_of(state);
}

}  // namespace morvel::agent
