// The middle of a sync pass, in one transaction: the library compared with
// the shadow copies and what changed here stamped with when the person made
// it (db/sync_edits.h), the pulled records merged
// field by field with those copies and applied to the index, and the new
// shadow stored with the pull cursor. Nothing of it is kept when any step
// fails. A round that cannot pull still stamps what changed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/records.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::cloud {

// What the pull gives the merge.
struct PulledRecords {
  std::vector<IdRecord> incoming;  // in arrival order
  int64_t cursor = 0;              // where the next pull starts
  // One less than the lowest sequence number of the records too new for
  // this build to read, so that a build that reads them pulls them again.
  std::optional<int64_t> held_back;
  // Records an older build held back are pulled again by this pull.
  bool release_held_back = false;
  // The pull reached the service's latest change (it did not stop at the
  // pass's limits).
  bool complete = true;
};

// A record this library could not write, and why. It is kept (the shadow
// copy stays as it was) and written again by every later pass until it
// goes in; the rest of the pass goes on without it.
struct HeldBack {
  std::string id;
  std::string why;
};

struct MergeOutcome {
  std::vector<std::pair<std::string, std::string>> push;  // (record id, written record) changed here
  std::vector<std::string> settings;                      // keys of the settings that arrived
  std::vector<HeldBack> held_back;
};

// Whether the record's own fields name the thing its id stands for (fields
// that name nothing pass: such a record cannot be applied). A record that
// names another memory, tag or search than its id would change that one.
bool record_names_its_id(const Record& record, std::string_view id);

// `reads_version`: the newest record format this build reads, kept beside a
// held-back sequence number.
Result<MergeOutcome> merge_and_commit(db::Connection& conn, std::string_view device_id, const PulledRecords& pulled,
                                      int64_t now_ms, uint32_t reads_version);

// The library's changes since the last pass stamped into the shadow, for a
// round that cannot pull: each change with when it was made, so that a
// later change made elsewhere still wins over it, and goes out with the
// next pass that succeeds. Nothing is stamped while the shadow
// is not yet `account`'s (its join has not compared the library with what
// was last synced). `device_id`: this computer's, for the stamps.
Result<void> stamp_changes_made_here(db::Connection& conn, std::string_view device_id, std::string_view account,
                                     int64_t now_ms);

}  // namespace morvel::cloud
