// What a computer changed since it last synced, when it joins an account
// (another account, or its own deleted and made afresh). The join lets the
// account's copy win over the library's own, since a library that was never
// synced cannot tell its own changes from stale copies; but a computer that
// synced before can: it compares its library with the shadow it last synced,
// and what differs was changed here since and stays a change made here.
//
//   ChangesMadeHere changes = changes_since_last_sync(last, local, photos);
//   leave_out_brought(changes, synced_since, local, latest_stamp(last));   // each account synced with since
//   std::string kept = write_changes_made_here(changes);    // sync state, until the join ends
//   auto mine = with_change_made_here(account_copy, changes[id], library_fields, noted, clock, now);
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
#include "cloud/sync_edit_stamps.h"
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

// The device parts of the stamps this computer made in a copy, under each
// device id it synced with there.
using StampDevices = std::vector<std::string>;

// What an account this computer synced with after it left the one whose
// copy it compares with holds (of the things changed here, at least): its
// records by id, and which of their stamps are this computer's.
struct SyncedSince {
  std::map<std::string, Record> records;
  StampDevices devices;
};

// The copy a library is compared with as it joins an account.
struct LastSyncedCopy {
  std::map<std::string, LastSynced> rows;  // by record id
  // It held everything the library had then, so a thing it lacks was made
  // here since.
  bool whole = false;
  StampDevices devices;
};

// What the library holds against what was last synced: a field whose value
// differs (or that the service had not yet taken from this computer: a
// dirty row's fields stamped here), a thing the last sync did not know
// (when the copy was whole) or knew as removed, and a thing it knew in the
// library that is gone while its photo is still here. (Another person's
// account is told of no removal: the join keeps those for the way back.)
ChangesMadeHere changes_since_last_sync(const LastSyncedCopy& last, const db::LocalRecords& local,
                                        const db::PhotoIdsByHash& photos);

// Leaves out of `changes` what `account`, synced with since the copy they
// were worked out against, shows the library took from another of its
// computers: a field's value, a whole thing, a removal. So one account's
// changes never reach another as this computer's. A removal `account` holds
// stamped no later than `compared` (the latest stamp of that copy) is one
// this computer had made before it last synced the copy, and so none made
// since: what took the thing away since was that account's sync.
void leave_out_brought(ChangesMadeHere& changes, const SyncedSince& account, const db::LocalRecords& local,
                       const std::optional<ClockStamp>& compared);

// The latest stamp of a copy's records.
std::optional<ClockStamp> latest_stamp(const LastSyncedCopy& copy);

// The changes without the removals among them.
void drop_removals(ChangesMadeHere& changes);

// The account's copy with the change made here merged into it: the changed
// fields take the library's values (`library`, the local record's fields);
// a thing made here is not deleted; a removal deletes it. Each is stamped
// with when it was made here (`noted`; the clock's next where nothing was
// noted), so the account's copy keeps what was changed there later. The
// fields not changed here keep the account's values. None when the copy
// holds the change already, or later ones.
std::optional<Record> with_change_made_here(const Record& account, const ChangeMadeHere& change,
                                            const nlohmann::json& library, const NotedEdits& noted,
                                            HybridClock& clock, uint64_t now);

// The record that tells the account of a removal made here when it holds no
// copy, so a computer joining later with the thing unchanged gives way;
// stamped with when it was made (`noted`).
Record removal_for_account(const ChangeMadeHere& change, const NotedEdits& noted, HybridClock& clock,
                           uint64_t now);

// Written as a JSON object of record id to {"fields": [...]}, {"made": true}
// or {"removed": "<record>"}; reading drops what does not read.
std::string write_changes_made_here(const ChangesMadeHere& changes);
ChangesMadeHere read_changes_made_here(std::string_view text);

}  // namespace morvel::cloud
