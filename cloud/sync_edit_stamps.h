// The stamps a sync pass gives the changes made here: each change the time
// the person made it, as the index noted it when it was made
// (db/sync_edits.h), under this computer's device part; the pass's clock
// only for a change nobody noted (one from before changes were noted, or
// one the person did not make).
//
//   MORVEL_TRY(NotedEdits noted, read_noted_edits(notes, made.key, clock.device()));
//   auto changed = apply_local_fields(shadow, made.fields, false, clock, now, noted.past(shadow));
//
// Plain values on the sync thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/records.h"
#include "core/error.h"
#include "db/sync_edits.h"

namespace morvel::cloud {

// What the index noted of one thing's changes.
struct NotedEdits {
  std::vector<db::EditNote> notes;
  std::string device;  // this computer's part of a stamp

  // When the person last changed the field `name`: the later of its own
  // note and the whole thing's; none when neither was noted.
  std::optional<ClockStamp> of(const std::string& name) const;
  // For a change made to `base`: each field's noted stamp where it lies
  // past the field's stamp there, the clock's next otherwise. A change
  // noted no later than what `base` holds was made before this computer
  // saw `base`'s value, or noted under a clock that lost track: it still
  // goes out, as a change made now.
  ChangeStamp past(const Record& base) const;
  // Each field's noted stamp, whatever a copy holds: for a change to be
  // merged with another computer's copy, where the later stamp wins.
  ChangeStamp as_noted() const;
};

// The notes of the thing `key` names (its record key), for stamps of
// `device`.
Result<NotedEdits> read_noted_edits(db::EditNotes& notes, std::string_view key, std::string_view device);

}  // namespace morvel::cloud
