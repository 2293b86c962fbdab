// The voice settings: the record, its six setting rows and their text forms,
// loading that never fails, saving, the names of wake phrases in log records,
// and the save that writers outside the request loop make behind the write
// gate.
//
//   VoiceSettings s = load_voice_settings(conn);
//   MORVEL_TRY_VOID(save_voice_settings(rw, s));
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "agent/upkeep/write_gate.h"
#include "agent/voice/records.h"

namespace morvel::agent {

inline constexpr std::array<std::string_view, 2> kBuiltInWakePhrases = {"hey morvel", "hey tamwy"};

// Enrolled wake phrases by phrase, in the phrases' byte order.
using EnrolmentSet = std::map<std::string, Enrolled>;

struct VoiceSettings {
  bool listen = false;
  bool speak = false;
  std::vector<std::string> phrases{kBuiltInWakePhrases.begin(), kBuiltInWakePhrases.end()};
  EnrolmentSet enrolment;
  std::optional<std::string> input;   // none: the system default
  std::optional<std::string> output;  // none: the system default
  bool operator==(const VoiceSettings&) const = default;
};

// Reads the six "voice.*" rows. Never fails: a missing, unreadable or
// malformed row gives that field's default, and one bad enrolment entry
// leaves the whole enrolment empty.
VoiceSettings load_voice_settings(db::Connection& conn);
// Writes the six rows in one transaction: all of them or, on the first
// database error (returned), none.
Result<void> save_voice_settings(db::Connection& rw, const VoiceSettings& settings);
// Writes, in one transaction, the rows of the fields in which `after`
// differs from `before`, and rows not stored yet. A writer's copy may be
// older than the index (sync stores the phrases and speaking it brought
// before the shared settings take them): rows it did not change must not go
// back to its old values.
Result<void> save_voice_changes(db::Connection& rw, const VoiceSettings& before, const VoiceSettings& after);
// Sets in `into` each field in which `after` differs from `before`, for a
// writer that let go of "voice settings" between its copy and its save.
void take_voice_changes(VoiceSettings& into, const VoiceSettings& before, const VoiceSettings& after);

// The enrolment's stored form: an object of `enrolment_json` values in key
// order, without spaces ("{}" when empty). Also the wake helper's option.
std::string enrolment_set_json(const EnrolmentSet& set);
// Reads that form strictly: both "pieces" and "spellings" arrays of strings
// in every entry, no key given twice anywhere; none on any fault.
std::optional<EnrolmentSet> read_enrolment_set(std::string_view text);

// A phrase's name in log records: the trimmed phrase as written when it is a
// built-in one ignoring the case of ASCII letters, else "custom", so that a
// phrase of the user's own never reaches the log.
std::string wake_phrase_kind(std::string_view phrase);
std::vector<std::string> wake_phrase_kinds(const std::vector<std::string>& phrases);

// The shared settings and the write gate, as a writer outside the request
// loop reaches them.
struct SettingsBehindGate {
  WriteGate& gate;
  std::mutex& settings_lock;  // "voice settings"
  VoiceSettings& settings;
  std::filesystem::path index_path;
};

// Waits while compacting holds the gate (logging `waiting` at info level
// once when it does), then, holding "write gate" and "voice settings",
// applies `change` to a copy, saves the copy on a connection of its own and
// only on success makes it the shared settings. Returns the saved settings;
// on failure the shared ones are unchanged.
Result<VoiceSettings> save_behind_write_gate(const SettingsBehindGate& where, std::string_view waiting,
                                             const std::function<void(VoiceSettings&)>& change);

}  // namespace morvel::agent
