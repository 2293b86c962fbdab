#include "db/lib.h"

#include <sqlite3.h>

#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "core/log.h"
#include "db/lock_wait.h"
#include "db/names.h"
#include "db/photo_set.h"
#include "db/sync_edits.h"
#include "db/rows.h"
#include "vault/private_file.h"

extern "C" int sqlite3_vec_init(sqlite3* db, char** error, const sqlite3_api_routines* api);

namespace morvel::db {
namespace {

int add_functions(sqlite3* db, char**, const sqlite3_api_routines*) {
  int rc = add_lower_case_function(db);
  if (rc == SQLITE_OK) rc = add_edit_clock_function(db);
  return rc == SQLITE_OK ? add_photo_set_functions(db) : rc;
}

// Every connection opened after this has the vec0 module and vec_bit(), which
// the schema's photo_vector table and its triggers need, lower_case(), which
// compares names the way search lower-cases words, edit_clock_ms(), the
// time the triggers note a person's change by, and photo_in() and
// photo_gather(), which test ids against a set of photos held in memory and
// collect them into one.
void register_extensions() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(sqlite3_vec_init));
    (void)sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(add_functions));
  });
}

// An index file made owner-only before SQLite would make it (with 0644 less
// the umask), since SQLite gives its -wal and -shm files the index file's
// own mode; one made before with a wider mode is restricted. A symbolic link
// or another account's file there is left as it is. In-memory and URI names
// are SQLite's own and no file of ours.
Result<void> make_private_index_file(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return {};
  auto created = vault::create_private_file(path);
  if (created) return {};
  // Nothing named by a part of the path is looked at in its stead.
  if (name.find('\0') != std::string::npos) return fail(std::move(created.error()));
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return fail(std::move(created.error()));
  vault::restrict_file_to_owner(path);
  return {};
}

// How long a connection waits for a lock another one holds: while it is
// set up, then for good.
constexpr std::chrono::milliseconds kBusyOpen{5000};
constexpr std::chrono::milliseconds kBusyReadWrite{10000};

Result<Connection> open_read_write(const std::filesystem::path& path, const vault::Key32* key) {
  register_extensions();

  std::filesystem::path parent = path.parent_path();
  if (!parent.empty())
    MORVEL_TRY_VOID(vault::create_private_folders(parent), "creating index directory " + parent.string());
  // SQLite gives the -wal and -shm files the mode of the index file itself.
  MORVEL_TRY_VOID(make_private_index_file(path), "opening index at " + path.string());

  auto opened = Connection::open_with_flags(
      path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return fail_with(std::move(opened.error()), "opening index at " + path.string());
  Connection conn = std::move(*opened);
  wait_for_locks(conn, kBusyOpen);

  MORVEL_TRY_VOID(apply_index_key(conn, key, path));

  // auto_vacuum only takes on a file without tables; older files are
  // converted by compacting.
  for (const char* pragma : {"PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA journal_mode = WAL",
                             "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = 1",
                             "PRAGMA wal_autocheckpoint = 1000"}) {
    MORVEL_TRY_VOID(conn.exec(pragma));
  }
  wait_for_locks(conn, kBusyReadWrite);

  MORVEL_TRY_VOID(conn.exec(
      "CREATE TABLE IF NOT EXISTS schema_migration ("
      " version INTEGER PRIMARY KEY,"
      " applied_at INTEGER NOT NULL"
      ") STRICT"));
  MORVEL_TRY(uint64_t current, schema_version(conn));
  if (auto migrated = run_migrations(conn, index_migrations(), current); !migrated) {
    if (current == 0) return fail(std::move(migrated.error()));  // a new index, not an upgrade
    return fail_with(std::move(migrated.error()), std::string(kUpgradeStopped));
  }
  // Migrations that make tables again leave the old ones' pages free; a new
  // index starts without them.
  if (current == 0) MORVEL_TRY_VOID(conn.exec("PRAGMA incremental_vacuum"));
  return conn;
}

Result<Connection> open_read_only(const std::filesystem::path& path, const vault::Key32* key) {
  register_extensions();
  auto opened = Connection::open_with_flags(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!opened) return fail_with(std::move(opened.error()), "opening index read-only at " + path.string());
  Connection conn = std::move(*opened);
  wait_for_locks(conn, kBusyOpen);
  if (key) MORVEL_TRY_VOID(apply_index_key(conn, key, path));
  MORVEL_TRY_VOID(conn.exec("PRAGMA query_only = 1"));
  return conn;
}

}  // namespace

Result<Connection> open_index(const std::filesystem::path& path) {
  return open_read_write(path, vault::index_key());
}
Result<Connection> open_index_read_only(const std::filesystem::path& path) {
  return open_read_only(path, vault::index_key());
}
Result<Connection> open_index_with_key(const std::filesystem::path& path, const vault::Key32* key) {
  return open_read_write(path, key);
}
Result<Connection> open_index_read_only_with_key(const std::filesystem::path& path, const vault::Key32* key) {
  return open_read_only(path, key);
}

std::string raw_key_text(const vault::Key32& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "x'";
  for (uint8_t b : key) {
    text += kHex[b >> 4];
    text += kHex[b & 0xf];
  }
  text += '\'';
  return text;
}

Result<void> apply_index_key(Connection& conn, const vault::Key32* key, const std::filesystem::path& path) {
  if (!key) return {};
  // The key goes in through the C interface, never spliced into SQL text. The
  // x'…' form makes SQLCipher use the bytes as the raw key.
  std::string text = raw_key_text(*key);
  int rc = sqlite3_key_v2(conn.handle(), "main", text.data(), static_cast<int>(text.size()));
  std::fill(text.begin(), text.end(), '\0');
  if (rc != SQLITE_OK) return fail(sqlite_error(conn.handle()));
  auto proof = conn.query_int64("SELECT count(*) FROM sqlite_schema");
  if (!proof && is_wrong_key(proof.error()))
    return fail_with(std::move(proof.error()), "the index at " + path.string() + " does not open with this key");
  // Anything else (a disk too full for the shared-memory file, a read that
  // failed) says nothing about the key.
  if (!proof) return fail_with(std::move(proof.error()), "reading the index at " + path.string());
  return {};
}

bool is_wrong_key(const Error& error) { return error.root() == "file is not a database"; }

Result<void> refresh_planner_statistics(Connection& conn) {
  return conn.exec("PRAGMA analysis_limit = 400; PRAGMA optimize = 0x10002");
}

Result<void> keep_pages_cached(Connection& conn) {
  // 16 MiB, against the 2 MB default: the photo table and the indexes that
  // status walks on a library of 100,000 photos fit with room to spare. The
  // encrypted file cannot be memory-mapped in place of this, since mapped
  // pages would still need decrypting.
  return conn.exec("PRAGMA cache_size = -16384");
}

Result<void> keep_search_pages_cached(Connection& conn) { return conn.exec("PRAGMA cache_size = -32768"); }

void release_cached_pages(Connection& conn) { sqlite3_db_release_memory(conn.handle()); }

Result<uint64_t> schema_version(Connection& conn) {
  MORVEL_TRY(auto v, conn.query_int64("SELECT coalesce(max(version), 0) FROM schema_migration"));
  return static_cast<uint64_t>(v.value_or(0));
}

namespace {

// The migration's statements, unless its query says they are not needed.
Result<void> apply_batch(Connection& conn, const Migration& m) {
  if (!m.only_if.empty()) {
    MORVEL_TRY(std::optional<int64_t> needed, conn.query_int64(m.only_if));
    if (needed.value_or(0) == 0) return {};
  }
  return conn.exec(m.sql);
}

// The references that lead to no row, each as "table:rowid:parent:key".
Result<std::set<std::string>> broken_references(Connection& conn) {
  std::set<std::string> broken;
  MORVEL_TRY(auto stmt, conn.prepare("SELECT \"table\" || ':' || coalesce(rowid, '') || ':' || parent || ':' || fkid"
                                     " FROM pragma_foreign_key_check"));
  MORVEL_TRY_VOID(for_each_row(stmt, [&](const Row& r) -> Result<void> {
    MORVEL_TRY(std::string reference, r.text(0));
    broken.insert(std::move(reference));
    return {};
  }));
  return broken;
}

// A rebuild breaks no reference that led somewhere before it. One already
// broken (left by whatever made the index) is not the step's doing, and
// refusing it would keep the index from ever opening again.
Result<void> check_references_kept(Connection& conn, const std::set<std::string>& broken_before) {
  MORVEL_TRY(auto broken, broken_references(conn));
  for (const std::string& reference : broken) {
    if (broken_before.contains(reference)) continue;
    return fail("rows of " + reference.substr(0, reference.find(':')) + " refer to rows that are gone");
  }
  return {};
}

// The migration's statements and the record that it ran, all but the
// transaction around them.
Result<void> apply_steps(Connection& conn, const Migration& m) {
  std::set<std::string> broken_before;
  if (m.rebuilds_referenced_tables) {
    MORVEL_TRY(broken_before, broken_references(conn));
  }
  MORVEL_TRY_VOID(apply_batch(conn, m));
  if (m.rebuilds_referenced_tables) MORVEL_TRY_VOID(check_references_kept(conn, broken_before));
  const SqlValue params[] = {static_cast<int64_t>(m.version), unix_now()};
  return conn.execute("INSERT INTO schema_migration (version, applied_at) VALUES (?1, ?2)", params);
}

// One migration in a transaction of its own. Whatever fails, its steps or
// the COMMIT (a disk that filled meanwhile), names the migration, and the
// failure SQLite gave stays the error.
Result<void> apply_migration(Connection& conn, const Migration& m) {
  const std::string failed = "migration " + std::to_string(m.version) + " failed";
  MORVEL_TRY_VOID(conn.exec("BEGIN"), failed);
  Result<void> applied = apply_steps(conn, m);
  if (applied) applied = conn.exec("COMMIT");
  if (!applied) {
    conn.roll_back_after_failure();
    return fail_with(std::move(applied.error()), failed);
  }
  return {};
}

}  // namespace

Result<void> run_migrations(Connection& conn, std::span<const Migration> migrations, uint64_t current) {
  for (const Migration& m : migrations) {
    if (m.version <= current) continue;
    log_event(LogLevel::Info, "morvel_db", "applying migration", {field("version", m.version)});
    if (!m.rebuilds_referenced_tables) {
      MORVEL_TRY_VOID(apply_migration(conn, m));
      continue;
    }
    // Switched only outside a transaction, and back as it was whatever the
    // step's outcome.
    MORVEL_TRY(auto enforced, conn.query_int64("PRAGMA foreign_keys"));
    MORVEL_TRY_VOID(conn.exec("PRAGMA foreign_keys = 0"));
    Result<void> applied = apply_migration(conn, m);
    Result<void> restored = conn.exec(enforced.value_or(0) ? "PRAGMA foreign_keys = 1" : "PRAGMA foreign_keys = 0");
    MORVEL_TRY_VOID(applied);
    MORVEL_TRY_VOID(restored);
  }
  return {};
}

uint64_t latest_index_version() { return index_migrations().back().version; }

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  text += suffix;
  return std::filesystem::path(text);
}

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace morvel::db
