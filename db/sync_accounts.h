// What this computer last synced with each account, and the change from one
// account (or data key) to another. The account signed in now has its copy
// in sync_shadow and sync_state; the copy of every account this computer
// left is kept beside them, so that a computer coming back to an account
// compares its library with what it last synced there, not with the copy of
// an account it visited meanwhile.
//
//   MORVEL_TRY_VOID(db::reset_sync_tables(conn, key.account, key.dek_id, email));
//
// Runs on the sync thread's connection, inside or outside its transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "db/sync.h"

namespace morvel::db {

// The sync state key naming the e-mail of the account the shadow belongs
// to, so that the copy kept when this computer leaves it can be told for the
// same person's account made afresh.
inline constexpr std::string_view kSyncEmail = "email";

// The sync state key that is present, beside `kSyncLastSynced`, when the
// rows kept as what was last synced are the copy of another person's
// account (one of another e-mail): the library's edits and the things it
// made since count as changes made here, its removals do not, so nothing
// taken out under one account is taken out of another.
inline constexpr std::string_view kSyncLastSyncedElsewhere = "last_synced_elsewhere";

// The sync state key naming, beside `kSyncLastSynced`, the account whose
// kept copy the rows are, so that the join can read the copies kept after
// it (`accounts_kept_since`).
inline constexpr std::string_view kSyncLastSyncedFrom = "last_synced_from";

// The sync state key naming, while the library joins, the account whose
// kept copy the join compared it with, when that copy stays kept (another
// account's, or the same person's before it was made afresh): a thing the
// account joined turns out to lack goes to it as that copy last synced it,
// with its stamps, and with only what was changed here since stamped anew.
inline constexpr std::string_view kSyncComparedWith = "compared_with";

// An account whose copy is kept, and the device parts of the stamps this
// computer made there (`kSyncStampDevice`).
struct KeptAccount {
  std::string account;
  std::optional<std::string> stamp_device;
};

// Starts the sync tables afresh for another account or data key, in one
// transaction, so a failure leaves the old state whole rather than a shadow
// labelled with a key it was not built under. The sync state is emptied
// (the pull starts again from the beginning) and the account, the data key
// id and `email` (the account's e-mail, empty when unknown) are recorded.
//
// Under another account the library is joining. The copy of the account it
// leaves is kept (its rows, whether its join had ended, the device that
// stamped them and the changes made here a join not yet ended still held),
// replacing an older copy of that account. The copy the join compares the
// library with (`kSyncLastSynced`) is then, in this order: the one kept for
// this account; the newest kept for an account of the same e-mail (the
// person's account deleted and made afresh); the newest kept for any account,
// as another person's (`kSyncLastSyncedElsewhere`); or none, for a computer
// that never synced.
//
// Under a new data key of the same account the shadow's records are kept
// with their stamps, every one to be sent again under the new key: they are
// what this computer knew of each thing, so a deletion it made still wins
// and a stale copy it kept still loses; a library that was still joining
// goes on joining. So too for an account of the shadow's own e-mail (the
// same person's account deleted and made afresh), whose computers send what
// they last synced with the old one, each thing with the stamps it had
// there: a thing taken out there stays out, whichever computer comes first.
Result<void> reset_sync_tables(Connection& conn, std::string_view account_id, std::string_view dek_id,
                               std::string_view email);

// Records the e-mail of the account the shadow belongs to where it changed
// (or was never noted, by an index older than the copies kept per account).
Result<void> note_sync_email(Connection& conn, std::string_view email);

// The accounts whose copies were kept after `account`'s, oldest first:
// those this computer synced with since it left `account`. None when no
// copy of `account` is kept.
Result<std::vector<KeptAccount>> accounts_kept_since(Connection& conn, std::string_view account);

// The rows of the copy kept for `account`.
Result<std::vector<ShadowRow>> load_kept_copy(Connection& conn, std::string_view account);

// The records of the copy kept for one account, one by id after another,
// through one prepared statement. Lives within one transaction of its
// connection.
class KeptRecords {
 public:
  KeptRecords(Connection& conn, std::string account) : conn_(conn), account_(std::move(account)) {}
  // The body of the record `id` in that copy; none when it holds none.
  Result<std::optional<std::string>> body(std::string_view id);

 private:
  Connection& conn_;
  std::string account_;
  std::optional<Statement> stmt_;
};

// Takes the records `ids` out of the copy kept for `account`, as if this
// computer had never synced them there.
Result<void> forget_kept_records(Connection& conn, std::string_view account, const std::vector<std::string>& ids);

// The changes made here that are kept with `account`'s copy, to be weighed
// by the next join into it (none when none are, or no copy is kept), and
// keeping them in place of those.
Result<std::optional<std::string>> kept_changes(Connection& conn, std::string_view account);
Result<void> keep_changes(Connection& conn, std::string_view account, std::string_view changes);

// Once a join took what was last synced: the shadow is emptied and the copy
// kept for `account`, if it was that, is let go (the shadow is that
// account's copy from now on).
Result<void> clear_last_synced(Connection& conn, std::string_view account);

}  // namespace morvel::db
