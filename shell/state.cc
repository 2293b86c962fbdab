/*
 * Reads the agent's JSON replies and events into `ShellState` through small lookups that yield
 * nothing (or 0 for byte counts) when a key is missing or has the wrong type, so a badly shaped
 * reply keeps earlier values or a default instead of failing. `apply_status` changes only the keys
 * it finds and passes any cleanup object to `apply_cleanup`, which rebuilds the whole cleanup view
 * each time. `apply_voice_settings` replaces the phrases and then reruns `update_listening_for`,
 * which must run after every change to `listening` or `phrases`. The sync, account and sound
 * appliers set their field from the reply alone.
 */
#include "shell/state.h"

#include <limits>

namespace morvel::shell {
namespace {

// The member `key` of an object; nothing when `data` is not an object or
// lacks the key.
const Json* member(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::optional<int64_t> as_i64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

// A byte count: a non-negative integer, else 0.
uint64_t as_count(const Json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    return i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  return 0;
}

// Only a real JSON boolean counts. A number such as 1 gives nothing, which is why `voiceModel: 1`
// does not make voice ready.
std::optional<bool> as_bool(const Json* v) {
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The pointer points into `v`, so it is valid only while that JSON value lives.
const std::string* as_text(const Json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

void apply_status(ShellState& s, const Json& data) {
  if (auto v = as_i64(member(data, "total"))) s.total = *v;
  if (auto v = as_i64(member(data, "indexed"))) s.indexed = *v;
  if (auto v = as_bool(member(data, "complete"))) s.complete = *v;
  if (auto v = as_bool(member(data, "paused"))) s.paused = *v;
  // A status without a cleanup object, or with one that is not an object, keeps the current
  // cleanup view.
  if (const Json* c = member(data, "cleanup"); c && c->is_object()) apply_cleanup(s, *c);
}

void apply_cleanup(ShellState& s, const Json& cleanup) {
  using Kind = CleanupView::Kind;
  const std::string* state = as_text(member(cleanup, "state"));
  const std::string_view name = state ? std::string_view(*state) : std::string_view();
  // The view starts Idle with zero counts. Any state other than the three names below, such as
  // "idle", "refused", "failed" or a missing state, therefore resets the line to idle.
  CleanupView view;
  if (name == "freeing") {
    view.kind = Kind::Freeing;
    view.reclaimed = as_count(member(cleanup, "reclaimed"));
    view.total = as_count(member(cleanup, "total"));
  } else if (name == "compacting") {
    view.kind = Kind::Compacting;
  } else if (name == "freed") {
    const uint64_t bytes = as_count(member(cleanup, "freed"));
    // The same amount again keeps its first time, so a repeat does not make
    // the line last longer.
    if (s.cleanup.kind == Kind::Freed && s.cleanup.bytes == bytes) return;
    view.kind = Kind::Freed;
    view.bytes = bytes;
    // The time comes from `s.clock`, which tests replace with a fake clock to step through the
    // sixty seconds the freed line stays shown.
    view.at = s.clock();
  }
  s.cleanup = view;
}

void apply_voice_settings(ShellState& s, const Json& settings) {
  // The list is cleared first, so a reply with no "phrases" array leaves no phrases. Entries that
  // are not strings are skipped.
  s.phrases.clear();
  if (const Json* list = member(settings, "phrases"); list && list->is_array()) {
    for (const Json& p : *list)
      if (p.is_string()) s.phrases.push_back(p.get<std::string>());
  }
  // Both models must be the boolean true. A missing key or a non-boolean value counts as not
  // ready.
  s.voice_ready = as_bool(member(settings, "wakeModel")) == true && as_bool(member(settings, "voiceModel")) == true;
  // When "listen" is false or absent, the state is forced to "off". When it is true, the state set
  // by the last listening event is kept, so settings alone never start listening.
  if (as_bool(member(settings, "listen")) != true) s.listening = "off";
  update_listening_for(s);
}

void apply_sync_status(ShellState& s, const Json& data) {
  // Only the first pending entry is read. If it has no text "name", nothing is pending, even when
  // a later entry has a name.
  s.sync_pending_name.reset();
  const Json* pending = member(data, "pending");
  if (!pending || !pending->is_array() || pending->empty()) return;
  if (const std::string* name = as_text(member(pending->front(), "name"))) s.sync_pending_name = *name;
}

void apply_account_status(ShellState& s, const Json& data) {
  const std::string* state = as_text(member(data, "state"));
  const std::string* problem = as_text(member(data, "problem"));
  // Both texts must match. A null or missing "problem" clears the flag.
  s.signed_out_elsewhere = state && *state == "signedOut" && problem && *problem == "signedOutElsewhere";
}

SoundState sound_from(const Json& data) {
  const std::string* state = as_text(member(data, "state"));
  if (!state) return SoundState::Unknown;
  if (*state == "ready") return SoundState::Ready;
  if (*state == "muted") return SoundState::Muted;
  if (*state == "absent") return SoundState::Absent;
  return SoundState::Unknown;
}

void apply_sound_status(ShellState& s, const Json& data) { s.sound = sound_from(data); }

void update_listening_for(ShellState& s) {
  // The phrases are copied only while listening or paused. Any other state, including an unknown
  // one, clears `listening_for`.
  if (s.listening == "listening" || s.listening == "paused") {
    s.listening_for = s.phrases;
    s.listening_paused = s.listening == "paused";
  } else {
    s.listening_for.reset();
    s.listening_paused = false;
  }
}

}  // namespace morvel::shell
