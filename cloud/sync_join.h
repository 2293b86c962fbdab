// What a computer changed since it last synced, when it joins an account
// (another account, or its own deleted and made afresh). The join lets the
// account's copy win over the library's own, since a library that was never
// synced cannot tell its own changes from stale copies; but a computer that
// synced before can: it compares its library with the shadow it last synced,
// and what differs was changed here since and stays a change made here.
//
//   ChangesMadeHere changes = changes_since_last_sync(last, whole, local, photos, clock.device());
//   std::string kept = write_changes_made_here(changes);    // sync state, until the join ends
//   auto mine = with_change_made_here(account_copy, changes[id], library_fields, clock, now);
//
// Plain values on the sync thread; nothing here touches the index.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/records.h"
#include "db/sync.h"

namespace morvel::cloud {

// One thing changed here since the last sync.
struct ChangeMadeHere {
  enum class Kind : uint8_t {
    Fields,   // these fields of a thing the last sync knew
    Made,     // the whole thing: new since, or made again after its removal
    Removed,  // taken out of the library
  };
  Kind kind = Kind::Fields;
  std::vector<std::string> fields;  // Fields: the names, in byte order
  std::optional<Record> removed;    // Removed: the record as last synced

  bool operator==(const ChangeMadeHere&) const = default;
};

// By record id.
using ChangesMadeHere = std::map<std::string, ChangeMadeHere>;

// A shadow row of the earlier account: the record, and its marks.
struct LastSynced {
  Record record;
  bool dirty = false;
  bool local = false;
};

// What the library holds against what was last synced: a field whose value
// differs (or that the service had not yet taken from this computer: a
// dirty row's fields stamped here), a thing the last sync did not know
// (when `whole`: that shadow held everything the library had then) or knew
// as removed, and a thing it knew in the library that is gone while its
// photo is still here. `device`: the device part of the stamps this
// computer made in `last`, under the device id it synced with then.
ChangesMadeHere changes_since_last_sync(const std::map<std::string, LastSynced>& last, bool whole,
                                        const db::LocalRecords& local, const db::PhotoIdsByHash& photos,
                                        std::string_view device);

// The account's copy with the change made here stamped on it: the changed
// fields take the library's values (`library`, the local record's fields);
// a thing made here is not deleted; a removal deletes it. The fields not
// changed here keep the account's values. None when the copy holds the
// change already.
std::optional<Record> with_change_made_here(const Record& account, const ChangeMadeHere& change,
                                            const nlohmann::json& library, HybridClock& clock, uint64_t now);

// The record that tells the account of a removal made here when it holds no
// copy, so a computer joining later with the thing unchanged gives way.
Record removal_for_account(const ChangeMadeHere& change, HybridClock& clock, uint64_t now);

// Written as a JSON object of record id to {"fields": [...]}, {"made": true}
// or {"removed": "<record>"}; reading drops what does not read.
std::string write_changes_made_here(const ChangesMadeHere& changes);
ChangesMadeHere read_changes_made_here(std::string_view text);

}  // namespace morvel::cloud
