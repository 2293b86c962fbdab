// A join's use of the copies kept per account (db/sync_accounts.h): which
// stamps of a copy are this computer's, what the accounts synced with since
// a copy brought into the library, and the removals made here that wait
// with the copy of the account left for another person's.
//
//   MORVEL_TRY(StampDevices mine, note_stamp_device(conn, clock.device()));
//   MORVEL_TRY_VOID(leave_out_what_others_brought(conn, from, changes, local, latest_stamp(last)));
//   MORVEL_TRY_VOID(keep_removals_for(conn, from, stamped_removals));
//
// Runs inside the sync pass's transaction, on the sync thread.
#pragma once

#include <optional>
#include <string_view>

#include "cloud/records.h"
#include "cloud/sync_join.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "db/sync.h"

namespace morvel::cloud {

// The device parts noted as text (`db::kSyncStampDevice`).
StampDevices read_stamp_devices(std::string_view noted);

// Notes `device` among those stamping this computer's changes in the
// shadow; gives those noted before (this one when none was: an index that
// never noted one).
Result<StampDevices> note_stamp_device(db::Connection& conn, std::string_view device);

// Leaves out of `changes` what the accounts this computer synced with since
// it left `from` (the account whose copy they were worked out against, of
// latest stamp `compared`) brought into the library (`leave_out_brought`).
// Each copy is read in turn, and of it only the records of things changed
// here.
Result<void> leave_out_what_others_brought(db::Connection& conn, std::string_view from, ChangesMadeHere& changes,
                                           const db::LocalRecords& local, const std::optional<ClockStamp>& compared);

// Keeps `removals` (each with the record that tells of it) with the copy of
// `from`, beside the changes kept there already, for the next join into it.
Result<void> keep_removals_for(db::Connection& conn, std::string_view from, const ChangesMadeHere& removals);

}  // namespace morvel::cloud
