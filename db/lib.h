// Opening the index: one SQLCipher file (with its "-wal" and "-shm"
// companions) holding everything the system knows about the library.
//
//   MORVEL_TRY(db::Connection conn, db::open_index(index_path));
//
// There is no pool: every thread opens its own connection and drops it when
// done. A read-write open keys the file with the process-wide index key (when
// start-up has set it), sets the connection pragmas and brings the schema up to
// the last migration, logging "applying migration" (target morvel_db, field
// version) for each one it applies; a read-only open only keys, and relies on
// a read-write open having migrated the file first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "vault/key_slots.h"

namespace morvel::db {

// Read-write connection, keyed with `vault::index_key()`, configured and
// migrated. Creates the file and its missing parent folders.
Result<Connection> open_index(const std::filesystem::path& path);
// Read-only connection, keyed with `vault::index_key()`; sets only query_only.
Result<Connection> open_index_read_only(const std::filesystem::path& path);

// The same opens with an explicit key in place of the process slot (nullptr
// opens unkeyed): for code that must not depend on the slot being set yet.
Result<Connection> open_index_with_key(const std::filesystem::path& path, const vault::Key32* key);
Result<Connection> open_index_read_only_with_key(const std::filesystem::path& path, const vault::Key32* key);

// Keys a fresh connection with the raw 256-bit key (no key derivation) and
// proves it with a first read, since SQLCipher checks a key only then. No key
// returns at once. `path` only serves the error text.
Result<void> apply_index_key(Connection& conn, const vault::Key32* key, const std::filesystem::path& path);
// Whether opening failed on the key itself: the file does not read as a
// database with it (a wrong key, or a file damaged past reading), rather than
// for a reason of the disk.
bool is_wrong_key(const Error& error);

// The raw-key form SQLCipher takes in place of a passphrase: x'<64 hex digits>'.
std::string raw_key_text(const vault::Key32& key);

// One numbered schema step. Applied batches are never changed or renumbered;
// a change to the schema is a new entry at the end.
struct Migration {
  uint64_t version;
  std::string_view sql;
  // When set, a query answering whether the batch is needed: a step that
  // repairs some indexes only runs where its answer is not 0, and is
  // recorded as applied either way.
  std::string_view only_if = {};
  // A step that rebuilds a table other tables refer to runs with foreign key
  // enforcement off, as SQLite requires (dropping the old table would
  // otherwise delete every row that refers to it); before it commits, every
  // reference that led somewhere before the step is checked to lead
  // somewhere still.
  bool rebuilds_referenced_tables = false;
};
// Every migration, in ascending order.
std::span<const Migration> index_migrations();
// What a read-write open of an existing index that could not bring its
// schema up to date says before the migration's failure: the failed step was
// rolled back whole and the steps before it are complete, so the next open
// goes on from there.
inline constexpr std::string_view kUpgradeStopped = "upgrading the index stopped, and the library was left as it was";
// The largest version in `index_migrations()`.
uint64_t latest_index_version();

// Applies, each in a transaction of its own, the migrations above `current`.
// A failing batch is rolled back and reported as "migration N failed", with
// the failure that stopped it (never that of the rollback); the ones before
// it stay applied.
Result<void> run_migrations(Connection& conn, std::span<const Migration> migrations, uint64_t current);
// The schema's version: the largest applied migration, 0 for none.
Result<uint64_t> schema_version(Connection& conn);

// Gives the query planner fresh statistics where the tables changed enough to
// need them, sampling at most a few hundred rows per index so it stays quick
// on any library. Without statistics the filter's colour condition is planned
// as a scan per candidate photo, which on a large library takes seconds.
Result<void> refresh_planner_statistics(Connection& conn);

// For a connection kept for the process's whole life (the indexer's, the
// request loop's): a page cache large enough to keep the pages that the
// passes, status and the timeline read again and again on a large library.
// Every page read from the file is decrypted, so a page that fell out of the
// small default cache costs a decryption each time it is read again. The
// cache fills only as pages are read, and is emptied whenever another
// connection commits.
Result<void> keep_pages_cached(Connection& conn);

// The same for the connection that answers searches, with room for what one
// search reads again on each run: at a million photos a word with a date
// range tests some 3,600 photo rows and reads their lists, about 18 MiB.
Result<void> keep_search_pages_cached(Connection& conn);

// Frees the pages such a connection holds cached, for one that goes quiet
// for a while (the indexer between cycles): its cache, full after reading a
// large library, would otherwise stay for the process's whole life. The pages
// are read again when next needed.
void release_cached_pages(Connection& conn);

// The path with `suffix` appended to its last component:
// ("/x/index.db", "-wal") gives "/x/index.db-wal".
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Whole seconds since 1970 from the system clock; 0 for an earlier reading.
int64_t unix_now();
int64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace morvel::db
