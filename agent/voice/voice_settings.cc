/*
 * Turns the voice settings record into six setting rows and back, and saves changes to those rows.
 * Loading reads each row on its own and keeps a field's default when its row is absent, unreadable
 * or malformed. Both savers take their rows from `stored_rows` in one fixed order, so
 * `save_voice_changes` can compare two records row by row. `save_behind_write_gate` waits for the
 * write gate, takes "voice settings", edits a copy and publishes it only after the save succeeds.
 * `wake_phrase_kind` maps each phrase to a name that is safe to log.
 */
#include "agent/voice/voice_settings.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "agent/voice/strict_json.h"
#include "core/log.h"
#include "db/lib.h"
#include "db/settings.h"
#include "proto/message.h"
#include "proto/results.h"

namespace morvel::agent {

using proto::Json;

namespace {

// `get_setting` yields a result holding an optional text, so a read error and a missing row both
// come back here as none.
std::optional<std::string> row(db::Connection& conn, std::string_view key) {
  auto value = db::get_setting(conn, key);
  if (!value) return std::nullopt;
  return *value;
}

// Only the exact text "on" counts as set, so "On" or "1" read as off.
bool flag(db::Connection& conn, std::string_view key) { return row(conn, key) == "on"; }

// An empty stored id means none, which is how `stored_rows` writes a device left at the system
// default.
std::optional<std::string> device(db::Connection& conn, std::string_view key) {
  auto id = row(conn, key);
  if (id && id->empty()) return std::nullopt;
  return id;
}

// Checks the six ASCII whitespace characters directly, so the result never depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lengths must match first, then each byte is compared after folding A–Z to lower case; other
// bytes must match exactly, so "Hey Tamwy" equals "hey tamwy".
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace

// Iterates the map in key byte order, putting a comma before every entry but the first, so an
// empty set gives "{}".
std::string enrolment_set_json(const EnrolmentSet& set) {
  std::string out = "{";
  for (bool first = true; const auto& [phrase, enrolled] : set) {
    if (!first) out += ',';
    first = false;
    proto::write_json_string(out, phrase);
    out += ':';
    proto::enrolment_json(enrolled, out);
  }
  out += '}';
  return out;
}

// A single entry that is not an object, lacks either array or holds a non-string rejects the whole
// set. Extra keys inside an entry are ignored.
std::optional<EnrolmentSet> read_enrolment_set(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  EnrolmentSet set;
  for (const auto& [phrase, record] : value->items()) {
    if (!record.is_object() || !record.contains("pieces") || !record.contains("spellings")) return std::nullopt;
    auto pieces = json_text_list(record["pieces"]);
    auto spellings = json_text_list(record["spellings"]);
    if (!pieces || !spellings) return std::nullopt;
    set[phrase] = Enrolled{std::move(*pieces), std::move(*spellings)};
  }
  return set;
}

VoiceSettings load_voice_settings(db::Connection& conn) {
  VoiceSettings s;
  s.listen = flag(conn, db::kVoiceListen);
  s.speak = flag(conn, db::kVoiceSpeak);
  // A list that does not parse, or that parses empty, keeps the built-in phrases, so a loaded
  // record never has an empty phrase list.
  if (auto stored = row(conn, db::kVoicePhrases)) {
    auto value = parse_strict_json(*stored);
    auto phrases = value ? json_text_list(*value) : std::nullopt;
    if (phrases && !phrases->empty()) s.phrases = std::move(*phrases);
  }
  if (auto stored = row(conn, db::kVoiceEnrolment))
    if (auto set = read_enrolment_set(*stored)) s.enrolment = std::move(*set);
  // The input and output rows go through `device`, so an empty stored id loads as none.
  s.input = device(conn, db::kVoiceInput);
  s.output = device(conn, db::kVoiceOutput);
  return s;
}

namespace {

// The six rows as `s` stores them: (setting key, text).
std::array<std::pair<std::string_view, std::string>, 6> stored_rows(const VoiceSettings& s) {
  // Produces text such as ["open sesame","hey morvel"].
  std::string phrases;
  proto::write_text_list(s.phrases, phrases);
  return {{{db::kVoiceListen, s.listen ? "on" : "off"},
           {db::kVoiceSpeak, s.speak ? "on" : "off"},
           {db::kVoicePhrases, std::move(phrases)},
           {db::kVoiceEnrolment, enrolment_set_json(s.enrolment)},
           {db::kVoiceInput, s.input.value_or("")},
           {db::kVoiceOutput, s.output.value_or("")}}};
}

}  // namespace

// One transaction, so a failing row never leaves the settings half saved.
Result<void> save_voice_settings(db::Connection& rw, const VoiceSettings& s) {
  MORVEL_TRY(auto tx, db::Transaction::begin(rw));
  for (const auto& [key, text] : stored_rows(s)) MORVEL_TRY_VOID(db::set_setting(rw, key, text));
  return tx.commit();
}

// Rows are matched by position, which relies on `stored_rows` keeping one fixed order. For
// example, if only `listen` changes, only "voice.listen" is compared unequal and written.
Result<void> save_voice_changes(db::Connection& rw, const VoiceSettings& before, const VoiceSettings& after) {
  const auto was = stored_rows(before);
  const auto now = stored_rows(after);
  MORVEL_TRY(auto tx, db::Transaction::begin(rw));
  for (size_t i = 0; i < now.size(); ++i) {
    const auto& [key, text] = now[i];
    bool write = text != was[i].second;
    if (!write) {
      // A row never stored yet is written as well, so the first save
      // leaves the whole set in the index.
      MORVEL_TRY(auto stored, db::get_setting(rw, key));
      write = !stored;
    }
    if (write) MORVEL_TRY_VOID(db::set_setting(rw, key, text));
  }
  return tx.commit();
}

// A field equal in `before` and `after` leaves `into` untouched, so a value another writer set in
// `into` meanwhile survives.
void take_voice_changes(VoiceSettings& into, const VoiceSettings& before, const VoiceSettings& after) {
  if (after.listen != before.listen) into.listen = after.listen;
  if (after.speak != before.speak) into.speak = after.speak;
  if (after.phrases != before.phrases) into.phrases = after.phrases;
  if (after.enrolment != before.enrolment) into.enrolment = after.enrolment;
  if (after.input != before.input) into.input = after.input;
  if (after.output != before.output) into.output = after.output;
}

// Returns the trimmed phrase as written, not the built-in spelling: "  HEY MORVEL" gives "HEY
// MORVEL", while inner spacing must match exactly, so "hey  morvel" is custom.
std::string wake_phrase_kind(std::string_view phrase) {
  while (!phrase.empty() && is_space(phrase.front())) phrase.remove_prefix(1);
  while (!phrase.empty() && is_space(phrase.back())) phrase.remove_suffix(1);
  for (std::string_view built_in : kBuiltInWakePhrases)
    if (same_ignoring_ascii_case(phrase, built_in)) return std::string(phrase);
  return "custom";
}

std::vector<std::string> wake_phrase_kinds(const std::vector<std::string>& phrases) {
  std::vector<std::string> out;
  for (const auto& phrase : phrases) out.push_back(wake_phrase_kind(phrase));
  return out;
}

Result<VoiceSettings> save_behind_write_gate(const SettingsBehindGate& where, std::string_view waiting,
                                             const std::function<void(VoiceSettings&)>& change) {
  // The check happens before the gate lock is taken, so it only decides whether to log once.
  if (where.gate.is_closed()) log_event(LogLevel::Info, "morvel_agent", waiting);
  std::unique_lock gate(where.gate.lock);
  where.gate.opened.wait(gate, [&] { return !where.gate.is_closed(); });
  // The lock order is "write gate" before "voice settings", the same order `save_listening_off`
  // uses.
  std::lock_guard settings(where.settings_lock);
  // Edits a copy so that a failed save leaves the shared record as it was.
  VoiceSettings copy = where.settings;
  change(copy);
  {
    // The connection lives only in this block, so it is closed before the shared settings are
    // replaced.
    MORVEL_TRY(auto rw, db::open_index(where.index_path));
    // Passing the shared record as `before` writes only the rows this change touched, plus any
    // rows not stored yet.
    MORVEL_TRY_VOID(save_voice_changes(rw, where.settings, copy));
  }
  where.settings = copy;
  return copy;
}

}  // namespace morvel::agent
