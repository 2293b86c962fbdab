// The index's side of cloud sync: the library's tags, memories, memory
// photos, saved searches and synced settings as sync records; applying a
// merged record back to those tables; the shadow of every record as last
// merged; and the small key/value sync state.
//
//   MORVEL_TRY(auto photos, db::photo_ids_by_hash(conn));
//   MORVEL_TRY(auto outcome, db::apply_sync_record(conn, "tag", fields, false, photos));
//
// The shadow lets the index's own tables stay what the person sees: each pass
// builds the local records afresh and compares them with the shadow, so a
// change made by any part of the agent is found without its writer reporting
// it. Applying a record is all or nothing: it runs in a transaction of its
// own, a savepoint when the caller already holds one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// One row of the shadow: a record's plaintext as last merged. `dirty`: changed
// here and not yet accepted by the server. `local`: the record is in the
// index's own tables as it says (off for a record about a photo or memory this
// computer lacks, so that its absence is never read as a deletion).
struct ShadowRow {
  std::string id;
  std::string body;
  bool dirty = false;
  bool local = false;
  bool operator==(const ShadowRow&) const = default;
};

// A record built from the library: its key ("tag:<hash>:<fold>", ...), its
// kind ("tag", "memory", "memory_photo", "saved_search", "setting") and its
// fields as a JSON object (keys in byte order). Stamps and the deletion flag
// belong to the sync envelope, not here.
struct LocalRecord {
  std::string key;
  std::string kind;
  nlohmann::json fields;
};
using LocalRecords = std::vector<LocalRecord>;

// Content hash (64 lower-case hex characters) to the local photos with that
// content, in query order. Two files with one content share an entry.
using PhotoIdsByHash = std::unordered_map<std::string, std::vector<int64_t>>;

enum class ApplyOutcome {
  Applied = 0,
  NotHere = 1,   // about a photo or memory this computer does not have
  Unusable = 2,  // unknown kind, a field missing or of the wrong type, or a name the library refuses
};

Result<std::vector<ShadowRow>> load_sync_shadow(Connection& conn);
// A shadow row read from the columns id, body, dirty and local, in order.
Result<ShadowRow> read_shadow_row(const Row& row);
// Inserts the row or replaces it whole.
Result<void> put_sync_shadow(Connection& conn, std::string_view id, std::string_view body, bool dirty, bool local);
// Marks the row accepted, but only while its body is still `body`: a row that
// changed again after it was pushed stays dirty.
Result<void> clear_sync_dirty(Connection& conn, std::string_view id, std::string_view body);

Result<std::optional<std::string>> get_sync_state(Connection& conn, std::string_view key);
Result<void> set_sync_state(Connection& conn, std::string_view key, std::string_view value);
Result<void> delete_sync_state(Connection& conn, std::string_view key);

Result<PhotoIdsByHash> photo_ids_by_hash(Connection& conn);

// Every record of the library: tags the person set (on hashed photos),
// memories with a sync id, their hashed photos, saved searches, then the
// synced settings that have a row.
Result<LocalRecords> local_sync_records(Connection& conn);

// The record key of a saved search: "saved:" and the name folded the way the
// saved-search table tells names apart (ASCII letters without regard to
// case), so two rows of the table never share one record.
std::string saved_search_record_key(std::string_view name);

// The record key of the thing in the library that applying a record of this
// kind would touch, keyed as `local_sync_records` keys it (a tag by the fold
// of its name, a saved search by its name as the table stores it); none when
// the fields that name it are missing or not texts. A record whose id is not
// the record id of this key names one thing and would change another.
std::optional<std::string> sync_record_key(std::string_view kind, const nlohmann::json& fields);

// A tag keeps the spelling it was first written with (a record in another
// letter case reuses it), and a photo already in a memory keeps when it was
// added. Where `library` (a local record's fields) differs from `record` (the
// shadow copy's fields) only in such a field, it takes the record's value:
// the library cannot hold the record's, so the difference is no change made
// here, and sending it back would make the other computer send its own again.
// A record marked deleted carries nothing: what is made again is new.
void carry_first_written_fields(std::string_view kind, const nlohmann::json::object_t& record,
                                nlohmann::json& library);

// The name a tag record gives its tag: the record's name trimmed, as
// applying it writes it; none when applying refuses it (nothing left, a
// NUL character, or longer than a tag may be).
std::optional<std::string> tag_record_spelling(std::string_view name);

// Gives each tag whose fold `spellings` holds (fold to name) that name where
// it shows another. A tag keeps the spelling it was first written with, so
// two computers that wrote one tag apart would each keep their own for good;
// the sync pass names the spelling every computer is to show.
Result<void> respell_tags(Connection& conn, const std::unordered_map<std::string, std::string>& spellings);

// Applies one merged record to the library's tables, whole or not at all.
// `deleted` is the record's deletion flag, read by the caller.
Result<ApplyOutcome> apply_sync_record(Connection& conn, std::string_view kind, const nlohmann::json& fields,
                                       bool deleted, const PhotoIdsByHash& photos);

// The text field "hash" of a "tag" or "memory_photo" record; none for other
// kinds or when the field is absent or not a text.
std::optional<std::string> record_photo_hash(std::string_view kind, const nlohmann::json& fields);

// Gives every memory without a sync id one from `new_id` (a random id; the
// caller's, so the index does not depend on the cloud code) and answers how
// many it gave. A sync id is never changed once given. All or nothing: a
// failure of `new_id` or of the index leaves every memory as it was.
Result<int64_t> assign_memory_sync_ids(Connection& conn, const std::function<Result<std::string>()>& new_id);

// The sync state key that is present while the shadow has not yet taken in
// the account's whole history: a library that joins an account, with no
// shadow of its own, cannot tell its own changes from stale copies, so
// until a pull has reached the end the account's copies win over its own,
// all but those this computer changed since it last synced.
inline constexpr std::string_view kSyncJoining = "joining";

// The sync state key that is present while the shadow's rows are what this
// computer last synced with an account (db/sync_accounts.h), put there by
// the change of account so that the next pass can tell what was changed here
// since. Its value: "whole" when that copy was complete (so a thing it lacks
// was made here since), "part" when that account had not been joined to the
// end.
inline constexpr std::string_view kSyncLastSynced = "last_synced";

// The sync state key that holds, while the library joins, the changes made
// here since it last synced that the pull may still bring the account's copy
// of (the sync pass writes and reads it).
inline constexpr std::string_view kSyncChangedHere = "changed_here";

// The sync state key that names the device parts of the stamps this
// computer made in the shadow (`HybridClock::device`), separated by spaces,
// the last one noted by its last pass. A sign-in comes with a device id of
// its own, so a shadow kept through a sign-out or a change of account was
// stamped under earlier ones: this tells which of its stamps are this
// computer's.
inline constexpr std::string_view kSyncStampDevice = "stamp_device";

}  // namespace morvel::db
