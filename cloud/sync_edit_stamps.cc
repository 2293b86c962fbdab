/*
 * Turns the index's edit notes for one thing into sync stamps under this computer's device: of
 * finds a field's latest note, past keeps only those beyond a base record's stamps, and as_noted
 * keeps all.
 */
#include "cloud/sync_edit_stamps.h"

namespace morvel::cloud {

std::optional<ClockStamp> NotedEdits::of(const std::string& name) const {
  std::optional<db::EditTime> latest;
  for (const db::EditNote& note : notes) {
    // A note with an empty field stands for the whole thing, so it counts toward every field's
    // latest time.
    if ((note.field == name || note.field.empty()) && (!latest || note.at > *latest)) latest = note.at;
  }
  if (!latest) return std::nullopt;
  return ClockStamp{latest->millis, latest->counter, device};
}

ChangeStamp NotedEdits::past(const Record& base) const {
  if (notes.empty()) return {};
  // The returned function holds this and base by reference, so both must outlive every call to it.
  return [this, &base](const std::string& name) -> std::optional<ClockStamp> {
    auto made = of(name);
    auto held = usable_stamp(base, name);
    if (made && held && *made <= *held) return std::nullopt;
    return made;
  };
}

ChangeStamp NotedEdits::as_noted() const {
  if (notes.empty()) return {};
  return [this](const std::string& name) { return of(name); };
}

Result<NotedEdits> read_noted_edits(db::EditNotes& notes, std::string_view key, std::string_view device) {
  MORVEL_TRY(auto noted, notes.of(key));
  return NotedEdits{std::move(noted), std::string(device)};
}

}  // namespace morvel::cloud
