/*
 * Moves the sync shadow and sync state from one account or data key to another, and keeps a copy
 * of the shadow for each account left behind, in sync_kept_account and sync_kept_shadow.
 * reset_sync_tables is the entry point. It reads the current state through read_copy_state. It
 * then either rebuilds that state in place, for the same account or the same person's account made
 * afresh, or saves the shadow through keep_copy and loads another copy through take_kept_copy. The
 * other functions read, trim or drop those kept copies while a join runs, and clear_last_synced
 * lets a copy go once a join has taken it.
 */
#include "db/sync_accounts.h"

#include <optional>
#include <string>

#include "db/rows.h"
#include "db/sync.h"

namespace morvel::db {
namespace {

// The sync state that goes with a copy of the shadow, by its key.
struct CopyState {
  // Each member is absent when its key is not set in sync_state. A present joining means a join
  // was under way, which keep_copy stores as whole = 0.
  std::optional<std::string> joining;
  std::optional<std::string> last_synced;
  std::optional<std::string> elsewhere;
  std::optional<std::string> from;
  std::optional<std::string> changed_here;
  std::optional<std::string> compared_with;
  std::optional<std::string> stamp_device;
  std::optional<std::string> email;
};

// Each key is read with its own query, and the first failing read returns its error before the
// rest are read.
Result<CopyState> read_copy_state(Connection& conn) {
  CopyState s;
  MORVEL_TRY(s.joining, get_sync_state(conn, kSyncJoining));
  MORVEL_TRY(s.last_synced, get_sync_state(conn, kSyncLastSynced));
  MORVEL_TRY(s.elsewhere, get_sync_state(conn, kSyncLastSyncedElsewhere));
  MORVEL_TRY(s.from, get_sync_state(conn, kSyncLastSyncedFrom));
  MORVEL_TRY(s.changed_here, get_sync_state(conn, kSyncChangedHere));
  MORVEL_TRY(s.compared_with, get_sync_state(conn, kSyncComparedWith));
  MORVEL_TRY(s.stamp_device, get_sync_state(conn, kSyncStampDevice));
  MORVEL_TRY(s.email, get_sync_state(conn, kSyncEmail));
  return s;
}

// An absent value writes nothing and leaves any earlier value of `key` in place. Both callers
// empty sync_state first, so keys that were absent stay absent.
Result<void> set_if(Connection& conn, std::string_view key, const std::optional<std::string>& value) {
  return value ? set_sync_state(conn, key, *value) : Result<void>();
}

// Removes both halves of a copy. With no copy kept for `account`, both deletes match nothing and
// succeed.
Result<void> forget_kept_copy(Connection& conn, std::string_view account) {
  const SqlValue one[] = {std::string(account)};
  MORVEL_TRY_VOID(conn.execute("DELETE FROM sync_kept_shadow WHERE account = ?1", one));
  return conn.execute("DELETE FROM sync_kept_account WHERE account = ?1", one);
}

// The shadow as the copy of `account`, in place of an older one.
Result<void> keep_copy(Connection& conn, const std::string& account, const CopyState& s) {
  // whole is 1 when no join was under way (kSyncJoining absent) and 0 while the library was still
  // joining. A missing e-mail, device or pending changes is stored as NULL.
  const SqlValue row[] = {account,
                          s.email ? SqlValue(*s.email) : SqlValue(),
                          int64_t{s.joining ? 0 : 1},
                          s.stamp_device ? SqlValue(*s.stamp_device) : SqlValue(),
                          s.changed_here ? SqlValue(*s.changed_here) : SqlValue()};
  // Dropping the older copy first gives the insert a fresh kept_order. With orders 1, 2, 3 for X,
  // Y, Z, keeping Y again deletes order 2 and inserts 4, so Y becomes the newest. Into an empty
  // table, coalesce gives 0 + 1 = 1.
  MORVEL_TRY_VOID(forget_kept_copy(conn, account));
  MORVEL_TRY_VOID(conn.execute(
      "INSERT INTO sync_kept_account (account, email, whole, stamp_device, changed_here, kept_order) "
      "VALUES (?1, ?2, ?3, ?4, ?5, (SELECT coalesce(max(kept_order), 0) + 1 FROM sync_kept_account))",
      row));
  const SqlValue one[] = {account};
  // Copies every shadow row, with its dirty and local marks, under `account`. The shadow itself is
  // left for the caller to empty.
  return conn.execute(
      "INSERT INTO sync_kept_shadow (account, id, body, dirty, local) SELECT ?1, id, body, dirty, local "
      "FROM sync_shadow",
      one);
}

// The copy a join into `account` compares the library with (see the header)
// put into the shadow and labelled so; nothing when none is kept.
Result<void> take_kept_copy(Connection& conn, std::string_view account, std::string_view email) {
  // "ours": the copy is this account's own or its person's.
  MORVEL_TRY(auto stmt, conn.prepare("SELECT account, coalesce(account = ?1 OR (?2 <> '' AND email = ?2), 0) AS ours, "
                                     "whole, stamp_device, changed_here FROM sync_kept_account "
                                     "ORDER BY account = ?1 DESC, ours DESC, kept_order DESC LIMIT 1"));
  // The ordering picks the exact account first, then a copy of the same non-empty e-mail, then the
  // newest by kept_order. ours needs coalesce because a NULL kept email makes the comparison NULL:
  // for another account, false OR NULL is NULL, and coalesce turns that into 0.
  stmt.bind(1, account).bind(2, email);
  struct Kept {
    std::string account;
    bool ours = false;
    bool whole = false;
    std::optional<std::string> stamp_device;
    std::optional<std::string> changed_here;
  };
  // first_row gives nothing when no copy is kept at all, as on a computer that never synced.
  MORVEL_TRY(std::optional<Kept> kept, first_row(stmt, [](const Row& r) -> Result<Kept> {
               Kept k;
               MORVEL_TRY(k.account, r.text(0));
               MORVEL_TRY(int64_t ours, r.int64(1));
               MORVEL_TRY(int64_t whole, r.int64(2));
               MORVEL_TRY(k.stamp_device, r.opt_text(3));
               MORVEL_TRY(k.changed_here, r.opt_text(4));
               k.ours = ours != 0;
               k.whole = whole != 0;
               return k;
             }));
  if (!kept) return {};
  const SqlValue one[] = {kept->account};
  // Appends to the shadow, which reset_sync_tables has just emptied. The kept rows stay in
  // sync_kept_shadow until clear_last_synced lets them go.
  MORVEL_TRY_VOID(conn.execute(
      "INSERT INTO sync_shadow (id, body, dirty, local) SELECT id, body, dirty, local FROM sync_kept_shadow "
      "WHERE account = ?1",
      one));
  // Labels the shadow as a kept copy to compare with: "whole" when that copy's join had ended,
  // "part" when it had not.
  MORVEL_TRY_VOID(set_sync_state(conn, kSyncLastSynced, kept->whole ? "whole" : "part"));
  MORVEL_TRY_VOID(set_sync_state(conn, kSyncLastSyncedFrom, kept->account));
  // Only a copy that belongs neither to this account nor to its e-mail counts as another person's.
  if (!kept->ours) MORVEL_TRY_VOID(set_sync_state(conn, kSyncLastSyncedElsewhere, "1"));
  MORVEL_TRY_VOID(set_if(conn, kSyncStampDevice, kept->stamp_device));
  return set_if(conn, kSyncChangedHere, kept->changed_here);
}

}  // namespace

// Any early return through MORVEL_TRY skips tx.commit, so the steps below stand or fall together.
Result<void> reset_sync_tables(Connection& conn, std::string_view account_id, std::string_view dek_id,
                               std::string_view email) {
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  // account is absent on a first sign-in. Then the comparison below is false, made_afresh is
  // false, and the second branch keeps nothing.
  MORVEL_TRY(auto account, get_sync_state(conn, "account"));
  MORVEL_TRY(CopyState s, read_copy_state(conn));
  // An account of the shadow's e-mail is the same person's, deleted and made
  // afresh: what this computer last synced goes on, as under a new key.
  const bool made_afresh = account && !s.last_synced && !email.empty() && s.email == email;
  if (account == account_id || made_afresh) {
    if (!email.empty()) s.email = std::string(email);
    // Rows still waiting to be taken as what was last synced keep their marks.
    MORVEL_TRY_VOID(conn.exec(s.last_synced ? "DELETE FROM sync_state;"
                                            : "UPDATE sync_shadow SET dirty = 1; DELETE FROM sync_state;"));
    // The state is rebuilt from the CopyState read before the delete, so keys that were absent
    // then stay absent.
    MORVEL_TRY_VOID(set_sync_state(conn, "account", account_id));
    MORVEL_TRY_VOID(set_sync_state(conn, "dek_id", dek_id));
    MORVEL_TRY_VOID(set_if(conn, kSyncEmail, s.email));
    MORVEL_TRY_VOID(set_if(conn, kSyncJoining, s.joining));
    MORVEL_TRY_VOID(set_if(conn, kSyncChangedHere, s.changed_here));
    MORVEL_TRY_VOID(set_if(conn, kSyncComparedWith, s.compared_with));
    // With no kept copy pending, the last-synced keys and stamp_device are not restored.
    if (!s.last_synced) return tx.commit();
    MORVEL_TRY_VOID(set_sync_state(conn, kSyncLastSynced, *s.last_synced));
    MORVEL_TRY_VOID(set_if(conn, kSyncLastSyncedElsewhere, s.elsewhere));
    MORVEL_TRY_VOID(set_if(conn, kSyncLastSyncedFrom, s.from));
    MORVEL_TRY_VOID(set_if(conn, kSyncStampDevice, s.stamp_device));
    return tx.commit();
  }
  // Rows waiting to be taken are a kept copy, or an earlier account's that
  // never synced here: not the account's own.
  if (account && !s.last_synced) MORVEL_TRY_VOID(keep_copy(conn, *account, s));
  // keep_copy reads sync_shadow, so it has to run before the shadow is emptied here.
  MORVEL_TRY_VOID(conn.exec("DELETE FROM sync_shadow; DELETE FROM sync_state;"));
  MORVEL_TRY_VOID(set_sync_state(conn, "account", account_id));
  MORVEL_TRY_VOID(set_sync_state(conn, "dek_id", dek_id));
  if (!email.empty()) MORVEL_TRY_VOID(set_sync_state(conn, kSyncEmail, email));
  // Under another account the library always starts joining, whether or not a kept copy is found.
  MORVEL_TRY_VOID(set_sync_state(conn, kSyncJoining, "1"));
  // Example: leaving A for a first-time account B of another e-mail. A's copy, just kept with the
  // highest kept_order, is the only match, so it is loaded and marked as another person's.
  MORVEL_TRY_VOID(take_kept_copy(conn, account_id, email));
  return tx.commit();
}

// Skips the write when the e-mail is empty or already noted.
Result<void> note_sync_email(Connection& conn, std::string_view email) {
  if (email.empty()) return {};
  MORVEL_TRY(auto noted, get_sync_state(conn, kSyncEmail));
  if (noted == email) return {};
  return set_sync_state(conn, kSyncEmail, email);
}

// When `account` has no kept row, the subquery is NULL, kept_order > NULL is never true, and the
// list comes back empty.
Result<std::vector<KeptAccount>> accounts_kept_since(Connection& conn, std::string_view account) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT account, stamp_device FROM sync_kept_account WHERE kept_order > "
                                     "(SELECT kept_order FROM sync_kept_account WHERE account = ?1) "
                                     "ORDER BY kept_order"));
  stmt.bind(1, account);
  return collect_rows(stmt, [](const Row& r) -> Result<KeptAccount> {
    KeptAccount kept;
    MORVEL_TRY(kept.account, r.text(0));
    MORVEL_TRY(kept.stamp_device, r.opt_text(1));
    return kept;
  });
}

// The query has no ORDER BY, so the rows come back in no set order.
Result<std::vector<ShadowRow>> load_kept_copy(Connection& conn, std::string_view account) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id, body, dirty, local FROM sync_kept_shadow WHERE account = ?1"));
  stmt.bind(1, account);
  return collect_rows(stmt, read_shadow_row);
}

// The statement is prepared on the first call and reused. Resetting it before each rebinding lets
// one statement answer many ids. An id not in the copy gives no row, and so none.
Result<std::optional<std::string>> KeptRecords::body(std::string_view id) {
  if (!stmt_) {
    MORVEL_TRY(auto stmt, conn_.prepare("SELECT body FROM sync_kept_shadow WHERE account = ?1 AND id = ?2"));
    stmt_.emplace(std::move(stmt));
  }
  MORVEL_TRY_VOID(stmt_->reset());
  stmt_->bind(1, std::string_view(account_)).bind(2, id);
  return first_row(*stmt_, [](const Row& r) { return r.text(0); });
}

// One prepared delete is reused for each id. An id that is not kept deletes nothing. A failure
// stops at that id, and earlier ids are already deleted.
Result<void> forget_kept_records(Connection& conn, std::string_view account, const std::vector<std::string>& ids) {
  MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM sync_kept_shadow WHERE account = ?1 AND id = ?2"));
  for (const std::string& id : ids) {
    MORVEL_TRY_VOID(stmt.reset());
    stmt.bind(1, account).bind(2, std::string_view(id));
    MORVEL_TRY_VOID(stmt.run());
  }
  return {};
}

// Reads what keep_copy stored from kSyncChangedHere for this account.
Result<std::optional<std::string>> kept_changes(Connection& conn, std::string_view account) {
  return conn.query_text("SELECT changed_here FROM sync_kept_account WHERE account = ?1",
                         std::vector<SqlValue>{std::string(account)});
}

// This is an UPDATE, so with no copy kept for `account` nothing is written or created.
Result<void> keep_changes(Connection& conn, std::string_view account, std::string_view changes) {
  return conn.execute("UPDATE sync_kept_account SET changed_here = ?2 WHERE account = ?1",
                      std::vector<SqlValue>{std::string(account), std::string(changes)});
}

// The kept copy is forgotten before the shadow is emptied, and sync_state is left untouched.
Result<void> clear_last_synced(Connection& conn, std::string_view account) {
  MORVEL_TRY_VOID(forget_kept_copy(conn, account));
  return conn.exec("DELETE FROM sync_shadow;");
}

}  // namespace morvel::db
