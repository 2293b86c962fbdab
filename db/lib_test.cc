/*
 * Checks opening, keying and migrating the index, and the schema the migrations leave behind.
 * Upgrade tests build an old index by running only the first entries of `index_migrations()` on a
 * plain connection (`index_at_version`), then reopen it through `open_index_with_key`
 * (`open_migrated`) and compare what the open logged with `versions_after`. `MigrationLogRecorder`
 * is how a test sees which migrations an open applied: it holds the process's log watcher for its
 * lifetime, so each recorder lives in its own block. The other tests add migrations numbered past
 * `latest_index_version()` to test rollback, rebuild checks and error text.
 */
#include "db/lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/sync_accounts.h"
#include "db/sync_edits.h"

namespace morvel::db {
namespace {

using ::testing::HasSubstr;

// Every byte is `fill` except the first. `key_of(0xa5)` and `key_of(0x5a)` therefore differ in
// every byte but that one, and `raw_key_text` has to write the first as "0f", not "f".
vault::Key32 key_of(uint8_t fill) {
  vault::Key32 k;
  k.fill(fill);
  k[0] = 0x0f;  // a leading digit that hex formatting could drop
  return k;
}

// Records which migrations an open applies.
class MigrationLogRecorder {
 public:
  // The watcher captures `this`. Any log line with target morvel_db must be "applying migration"
  // with exactly one field, version, and that field's text is parsed with `std::stoull`.
  MigrationLogRecorder() {
    watch_log([this](LogLevel, std::string_view target, std::string_view message,
                     const std::vector<LogField>& fields) {
      if (target != "morvel_db") return;
      EXPECT_EQ(message, "applying migration");
      ASSERT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields[0].name, "version");
      versions.push_back(std::stoull(fields[0].value));
    });
  }
  // Clearing the watcher keeps later log lines from reaching a destroyed recorder.
  ~MigrationLogRecorder() { watch_log(nullptr); }
  // In the order the lines were logged, which is the order the migrations ran.
  std::vector<uint64_t> versions;
};

// -1 when the query gives no value, so it cannot pass for a real count of 0.
int64_t count(Connection& conn, std::string_view sql) { return conn.query_int64(sql)->value_or(-1); }

// A path whose folders do not exist yet, so the open must create them before making the file.
TEST(OpenIndex, NewIndexInMissingFolderReachesLatestAndReopenAppliesNothing) {
  testing::TempDir dir;
  auto path = dir.path() / "a" / "b" / "index.db";
  {
    MigrationLogRecorder log;
    auto conn = open_index_with_key(path, nullptr);
    ASSERT_TRUE(conn) << conn.error().text();
    // A new index has version 0, so every entry in the table runs and logs once.
    EXPECT_EQ(log.versions.size(), index_migrations().size());
    EXPECT_EQ(*schema_version(*conn), latest_index_version());
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM schema_migration"), static_cast<int64_t>(index_migrations().size()));
    EXPECT_EQ(conn->query_text("PRAGMA journal_mode")->value(), "wal");
    EXPECT_EQ(count(*conn, "PRAGMA auto_vacuum"), 2);
    EXPECT_EQ(count(*conn, "PRAGMA foreign_keys"), 1);
    // 1 is NORMAL.
    EXPECT_EQ(count(*conn, "PRAGMA synchronous"), 1);
    // Every table but query_history is STRICT.
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                           "AND strict = 0 AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'photo_%fts%' "
                           "AND name NOT LIKE 'photo_vector%' AND name NOT LIKE 'photo_text_vocab'"),
              1);
  }
  // Made after the first recorder's block has ended, so it sees only the reopen.
  MigrationLogRecorder log;
  auto again = open_index_with_key(path, nullptr);
  ASSERT_TRUE(again) << again.error().text();
  // `schema_version` now equals the last entry, and `run_migrations` skips every version at or
  // below it.
  EXPECT_TRUE(log.versions.empty());
  // Opened after a read-write open has migrated the file, which the read-only open relies on.
  auto ro = open_index_read_only_with_key(path, nullptr);
  ASSERT_TRUE(ro) << ro.error().text();
  EXPECT_EQ(count(*ro, "PRAGMA query_only"), 1);
  // Refused because query_only is set, although the file itself is writable.
  EXPECT_FALSE(ro->exec("INSERT INTO setting (key, value) VALUES ('a', 'b')"));
  // Names fold the way search lower-cases words, beyond ASCII.
  for (Connection* conn : {&*again, &*ro}) {
    // `lower_case` comes from the auto extension, so the read-only connection has it as well.
    EXPECT_EQ(conn->query_text("SELECT lower_case('\u00c9LODIE \u00c9T\u00c9')")->value(), "\u00e9lodie \u00e9t\u00e9");
    EXPECT_EQ(count(*conn, "SELECT lower_case(NULL) IS NULL"), 1);
  }
}

// The versions of the migrations after `version`, in order.
std::vector<uint64_t> versions_after(uint64_t version) {
  // Mirrors `run_migrations`, which skips `m.version <= current`. For 25 it gives every later
  // version, in table order.
  std::vector<uint64_t> after;
  for (const Migration& m : index_migrations())
    if (m.version > version) after.push_back(m.version);
  return after;
}

// An index at `version` in `dir`/old.db, holding the rows `sql` inserts.
std::filesystem::path index_at_version(const testing::TempDir& dir, size_t version, const std::string& sql) {
  // Any index open registers vec0 for the plain connection below too.
  EXPECT_TRUE(open_index_with_key(dir.path() / "index.db", nullptr));
  // `index.db` above only serves to register the extensions. The old index is a separate file.
  auto old_path = dir.path() / "old.db";
  auto raw = Connection::open(old_path.string(), Connection::Mode::ReadWrite);
  // The path is still returned, so the caller's open fails too and the test stops there.
  if (!raw) {
    ADD_FAILURE() << raw.error().text();
    return old_path;
  }
  // `schema_migration` is made by hand, as `open_read_write` would, and foreign keys are on as
  // they would be there.
  EXPECT_TRUE(raw->exec("PRAGMA foreign_keys = 1; CREATE TABLE schema_migration (version INTEGER PRIMARY KEY,"
                        " applied_at INTEGER NOT NULL) STRICT"));
  // `first(version)` takes that many entries from the front of the table. With current 0, every
  // one of them runs.
  EXPECT_TRUE(run_migrations(*raw, index_migrations().first(version), 0));
  // The rows are inserted against the old schema, so `sql` must use that version's columns.
  auto filled = raw->exec(sql);
  EXPECT_TRUE(filled) << filled.error().text();
  return old_path;
}

// Opens the index at `path`, made at `version`, expecting exactly the
// migrations after that version to run.
Connection open_migrated(const std::filesystem::path& path, uint64_t version) {
  // Scoped to this function, so only this open's migrations are recorded.
  MigrationLogRecorder log;
  auto conn = open_index_with_key(path, nullptr);
  EXPECT_TRUE(conn) << conn.error().text();
  // Exact equality: the same versions in the same order, with nothing extra.
  EXPECT_EQ(log.versions, versions_after(version));
  // An empty Connection on failure lets the test go on, having already recorded the failure.
  return conn ? std::move(*conn) : Connection();
}

// Version 25 has embeddings of model 1. The upgrade drops them and clears `embedded_at`, and
// `photo_vector` ends up empty.
TEST(OpenIndex, IndexAtVersion25RunsOnlyTheMigrationsAfterIt) {
  testing::TempDir dir;
  const auto old_path = index_at_version(dir, 25,
        "INSERT INTO folder (id, path, added_at) VALUES (1, '/p', 0);"
        "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, embedded_at)"
        " VALUES (1, 1, '/p/a.jpg', 'a.jpg', 'jpg', 1, 0, 0, 5);"
        "INSERT INTO photo_embedding (photo_id, model, bits, codes, scale)"
        " VALUES (1, 1, zeroblob(64), zeroblob(512), 1.0)");
  {
    auto raw = Connection::open(old_path.string(), Connection::Mode::ReadWrite);
    ASSERT_TRUE(raw);
    // The vector row appeared without being inserted, made by the trigger on `photo_embedding`.
    ASSERT_EQ(count(*raw, "SELECT count(*) FROM photo_vector"), 1);
  }
  Connection conn = open_migrated(old_path, 25);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM photo_embedding"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM photo WHERE embedded_at IS NOT NULL"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM photo_vector"), 0);
  // A model 2 embedding with 96- and 768-byte blobs is accepted, and its trigger adds the vector
  // row (count goes from 0 to 1).
  EXPECT_TRUE(conn.exec("INSERT INTO photo_embedding (photo_id, model, bits, codes, scale)"
                        " VALUES (1, 2, zeroblob(96), zeroblob(768), 1.0)"));
  EXPECT_EQ(count(conn, "SELECT count(*) FROM photo_vector"), 1);
  EXPECT_FALSE(conn.exec("INSERT INTO photo_vector (photo_id, bits) VALUES (2, vec_bit(zeroblob(64)))"));
}

// One "photo:tag:count" per row, ordered by photo and tag, and "" when `photo_tag` is empty.
std::string tag_counts(Connection& conn) {
  return conn
      .query_text("SELECT group_concat(photo_id || ':' || tag_id || ':' || tag_count, ' ')"
                  " FROM (SELECT * FROM photo_tag ORDER BY photo_id, tag_id)")
      ->value_or("");
}

// The index's key columns in key order. The name is spliced into the SQL, so tests pass only
// literal names.
std::string index_columns(Connection& conn, const std::string& index) {
  return conn.query_text("SELECT group_concat(name, ' ') FROM pragma_index_info('" + index + "')")->value_or("");
}

// An index at 26 gets each photo's tag count in the tag index, kept by
// triggers from then on. For about an hour one build's migration 27 made the
// embedded-at index (now 28) where 27 gives the tag counts: an index it
// stamped 27 opens too, keeps that index and gets the counts all the same.
TEST(OpenIndex, IndexAtVersion26GetsEachPhotosTagCountInTheTagIndex) {
  struct Case {
    const char* name;
    std::vector<Migration> stamped;  // applied after 26 by an older build
    std::vector<uint64_t> applied;
  };
  // The first case opens at 26 and runs everything after. The second has 27 already stamped, so
  // the open starts after 27.
  const Case cases[] = {
      {"at 26", {}, versions_after(26)},
      {"at the other 27", {{27, "CREATE INDEX photo_embedded ON photo (embedded_at);"}}, versions_after(27)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory of its own for each case, so neither sees the other's file.
    testing::TempDir dir;
    const auto old_path = index_at_version(dir, 26,
          "INSERT INTO folder (id, path, added_at) VALUES (1, '/p', 0);"
          "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at)"
          " VALUES (1, 1, '/p/a.jpg', 'a.jpg', 'jpg', 1, 0, 0), (2, 1, '/p/b.jpg', 'b.jpg', 'jpg', 1, 0, 0);"
          "INSERT INTO tag (id, name, fold) VALUES (1, 'a', 'a'), (2, 'b', 'b'), (3, 'c', 'c');"
          "INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (1, 1, 0), (1, 2, 0), (1, 3, 1), (2, 2, 0)");
    {
      auto raw = Connection::open(old_path.string(), Connection::Mode::ReadWrite);
      ASSERT_TRUE(raw);
      // With current 26, `run_migrations` records the stamped entry as version 27, and
      // `schema_version` then reads 27.
      ASSERT_TRUE(run_migrations(*raw, c.stamped, 26));
    }
    MigrationLogRecorder log;
    auto conn = open_index_with_key(old_path, nullptr);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(log.versions, c.applied);
    // Photo 1 has three tags, so each of its rows holds 3. Photo 2 has one tag, so its row holds
    // 1.
    EXPECT_EQ(tag_counts(*conn), "1:1:3 1:2:3 1:3:3 2:2:1");
    // `tag_count` sits between `tag_id` and `photo_id` in the key.
    EXPECT_EQ(index_columns(*conn, "photo_tag_by_tag"), "tag_id tag_count photo_id");
    // Present in both cases: from the stamped 27 in one, from the migration after it in the other.
    EXPECT_EQ(index_columns(*conn, "photo_embedded"), "embedded_at");
    ASSERT_TRUE(conn->exec("INSERT INTO tag (id, name, fold) VALUES (4, 'd', 'd')"));
    ASSERT_TRUE(conn->exec("INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (2, 4, 0)"));
    ASSERT_TRUE(conn->exec("DELETE FROM photo_tag WHERE photo_id = 1 AND tag_id = 1"));
    // Adding tag 4 to photo 2 raises both of its rows to 2. Removing tag 1 from photo 1 lowers its
    // two remaining rows from 3 to 2.
    EXPECT_EQ(tag_counts(*conn), "1:2:2 1:3:2 2:2:2 2:4:2");
  }
}

// The photos whose name holds a pair, through the pair index.
std::string pair_photos(Connection& conn, const std::string& token) {
  // The token is spliced into MATCH as an FTS query. Matching rowids come back in ascending order,
  // space-separated, or "" for none.
  return conn.query_text("SELECT group_concat(rowid, ' ') FROM (SELECT rowid FROM photo_name_pair"
                         " WHERE photo_name_pair MATCH '" + token + "' ORDER BY rowid)")
      ->value_or("");
}

TEST(OpenIndex, IndexAtVersion28GetsThePairsOfEveryNameAndKeepsThem) {
  testing::TempDir dir;
  // Letters of both cases, a name of one character, a non-ASCII letter and
  // the characters LIKE treats specially.
  const auto old_path = index_at_version(dir, 28,
        "INSERT INTO folder (id, path, added_at) VALUES (1, '/p', 0);"
        "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at) VALUES"
        " (1, 1, '/p/1', 'TV.jpg', 'jpg', 1, 0, 0), (2, 1, '/p/2', 'otv', 'jpg', 1, 0, 0),"
        " (3, 1, '/p/3', 'v', 'jpg', 1, 0, 0), (4, 1, '/p/4', '\u00e9t\u00c9_%', 'jpg', 1, 0, 0)");
  // The pairs of names that existed before the upgrade are filled in by the migration itself.
  Connection conn = open_migrated(old_path, 28);
  EXPECT_EQ(pair_photos(conn, "7476"), "1 2");             // "tv", ASCII case folded, at the end too
  EXPECT_EQ(pair_photos(conn, "\"76\" *"), "1 2 3");       // "v" anywhere, a one-character name too
  EXPECT_EQ(pair_photos(conn, "c3a974"), "4");             // "ét": other letters keep their case
  EXPECT_EQ(pair_photos(conn, "\"c389\" *"), "4");         // "É"
  EXPECT_EQ(pair_photos(conn, "\"c3a9\" *"), "4");
  EXPECT_EQ(pair_photos(conn, "5f25"), "4");               // "_%"
  EXPECT_EQ(pair_photos(conn, "\"25\" *"), "4");

  // The triggers follow new, renamed and deleted photos.
  ASSERT_TRUE(conn.exec("INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at)"
                        " VALUES (5, 1, '/p/5', 'xtvx', 'jpg', 1, 0, 0);"
                        "UPDATE photo SET name = 'ab' WHERE id = 1; DELETE FROM photo WHERE id = 2"));
  // Photo 1 was renamed and photo 2 deleted, so only the new photo 5 still holds this pair.
  EXPECT_EQ(pair_photos(conn, "7476"), "5");
  // The renamed photo 1 is found by a pair from its new name.
  EXPECT_EQ(pair_photos(conn, "6162"), "1");

  // Indexes the same migrations add, checked by their key columns.
  EXPECT_EQ(index_columns(conn, "photo_face_group"), "group_id photo_id");
  EXPECT_EQ(index_columns(conn, "photo_ext"), "ext");
}

// An index at 31 keeps every folder and memory, with its id, its photos and
// everything that refers to it, and from then on never gives an id twice.
TEST(OpenIndex, IndexAtVersion31KeepsEveryFolderAndMemoryAndNeverGivesAnIdTwice) {
  testing::TempDir dir;
  const auto old_path = index_at_version(dir, 31,
        "INSERT INTO folder (id, path, added_at, removed_at, walk_gen) VALUES (1, '/a', 10, NULL, 4), (7, '/b', 11, 12, 2);"
        "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at) VALUES"
        " (1, 1, '/a/1.jpg', '1.jpg', 'jpg', 1, 0, 0), (2, 7, '/b/2.jpg', '2.jpg', 'jpg', 1, 0, 0);"
        "INSERT INTO collection (id, name, created_at, sort, sync_id) VALUES (2, 'Holiday', 20, 'own', 's2'),"
        " (9, 'Kids', 21, 'newest', NULL);"
        "INSERT INTO collection_photo (collection_id, photo_id, added_at, position) VALUES (2, 1, 30, 1), (9, 2, 31, 1)");
  // Migrations after 31 rebuild folder and collection, which other tables refer to.
  Connection conn = open_migrated(old_path, 31);
  auto rows = [&](const std::string& sql) { return conn.query_text(sql)->value_or(""); };
  // The removed folder 7 keeps its `removed_at` and `walk_gen` as well as its id.
  EXPECT_EQ(rows("SELECT group_concat(id || ' ' || path || ' ' || added_at || ' ' || coalesce(removed_at, '-') || ' ' ||"
                 " walk_gen, ', ') FROM (SELECT * FROM folder ORDER BY id)"),
            "1 /a 10 - 4, 7 /b 11 12 2");
  EXPECT_EQ(rows("SELECT group_concat(id || ' ' || name || ' ' || created_at || ' ' || sort || ' ' ||"
                 " coalesce(sync_id, '-'), ', ') FROM (SELECT * FROM collection ORDER BY id)"),
            "2 Holiday 20 own s2, 9 Kids 21 newest -");
  EXPECT_EQ(count(conn, "SELECT count(*) FROM photo"), 2) << "rebuilding the folders deleted their photos";
  EXPECT_EQ(count(conn, "SELECT count(*) FROM collection_photo"), 2);
  // No reference is left leading nowhere after the rebuilds.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
  // Enforcement is back on after the rebuild steps ran with it off.
  EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
  // 'Holiday' still exists, so refusing 'HOLIDAY' shows that names are compared regardless of
  // case.
  EXPECT_FALSE(conn.exec("INSERT INTO collection (name, created_at) VALUES ('HOLIDAY', 1)")) << "names stay unique";
  // Sort values are checked: 'own' and 'newest' were accepted above, 'random' is not.
  EXPECT_FALSE(conn.exec("INSERT INTO collection (name, created_at, sort) VALUES ('x', 1, 'random')"));

  // The highest ids go; the next ones are new.
  ASSERT_TRUE(conn.exec("DELETE FROM collection WHERE id = 9; DELETE FROM folder WHERE id = 7"));
  EXPECT_EQ(count(conn, "SELECT count(*) FROM photo"), 1) << "the folder's photos go with it";
  ASSERT_TRUE(conn.exec("INSERT INTO collection (name, created_at) VALUES ('Later', 1);"
                        "INSERT INTO folder (path, added_at) VALUES ('/c', 1)"));
  // 10, not 9: a deleted highest id is not given again.
  EXPECT_EQ(count(conn, "SELECT id FROM collection WHERE name = 'Later'"), 10);
  // Likewise 8 rather than the deleted 7.
  EXPECT_EQ(count(conn, "SELECT id FROM folder WHERE path = '/c'"), 8);
}

// What photos that left held before the upgrade is kept whole; a path is
// one photo's on each file system, and one photo's where none is known.
TEST(OpenIndex, IndexAtVersion33KeepsWhatWasHeldAndAPathIsUniquePerFileSystem) {
  testing::TempDir dir;
  const auto old_path = index_at_version(dir, 33,
        "INSERT INTO folder (id, path, added_at) VALUES (1, '/a', 10);"
        "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at) VALUES"
        " (1, 1, '/a/card/1.jpg', '1.jpg', 'jpg', 1, 0, 0);"
        "INSERT INTO collection (id, name, created_at) VALUES (2, 'Holiday', 20);"
        "INSERT INTO photo_hold (id, hash, held_at, faced_at) VALUES (5, x'0102', 40, NULL);"
        "INSERT INTO photo_hold_tag (hold_id, name) VALUES (5, 'beach');"
        "INSERT INTO photo_hold_memory (hold_id, collection_id, added_at, position) VALUES (5, 2, 30, 3)");
  // Migrations after 33 reshape the held-photo tables, and the hold must keep its rows in each of
  // them.
  Connection conn = open_migrated(old_path, 33);
  auto rows = [&](const std::string& sql) { return conn.query_text(sql)->value_or(""); };
  EXPECT_EQ(rows("SELECT id || ' ' || hex(hash) || ' ' || held_at || ' ' || (SELECT name FROM photo_hold_tag) || ' ' ||"
                 " (SELECT collection_id || ':' || position FROM photo_hold_memory) FROM photo_hold"),
            "5 0102 40 beach 2:3");
  EXPECT_EQ(count(conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);

  // Refused: photo 1 already has this path, and neither has a file system.
  EXPECT_FALSE(conn.exec("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at)"
                         " VALUES (1, '/a/card/1.jpg', '1.jpg', 'jpg', 1, 0, 0)"));
  // Once photo 1 is tied to card-a, the same path on card-b is another photo.
  ASSERT_TRUE(conn.exec("UPDATE photo SET fs_uuid = 'card-a' WHERE id = 1"));
  EXPECT_TRUE(conn.exec("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, fs_uuid)"
                        " VALUES (1, '/a/card/1.jpg', '1.jpg', 'jpg', 2, 0, 0, 'card-b')"));
  // A second photo at that path on card-b is refused.
  EXPECT_FALSE(conn.exec("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, fs_uuid)"
                         " VALUES (1, '/a/card/1.jpg', '1.jpg', 'jpg', 3, 0, 0, 'card-b')"));
}

// An index from before copies were kept per account: its shadow stays the
// copy of the account it was built for, kept as that account's when another
// one is joined and taken again on the way back.
TEST(OpenIndex, IndexAtVersion33KeepsItsSyncShadowAsTheCopyOfItsAccount) {
  testing::TempDir dir;
  const auto old_path = index_at_version(dir, 33,
        "INSERT INTO sync_shadow (id, body, dirty, local) VALUES ('r1', 'b1', 0, 1), ('r2', 'b2', 1, 1);"
        "INSERT INTO sync_state (key, value) VALUES ('account', 'x'), ('dek_id', 'k'), ('cursor', '9'),"
        " ('stamp_device', 'dev')");
  // The account the shadow belongs to is read from the `sync_state` key 'account'.
  Connection conn = open_migrated(old_path, 33);
  auto rows = [&](const std::string& sql) { return conn.query_text(sql)->value_or(""); };
  const std::string shadow = "SELECT group_concat(id || ':' || body || ':' || dirty || local, ',') FROM "
                             "(SELECT * FROM sync_shadow ORDER BY id)";
  // Each row ends with dirty and local run together, so "01" means not dirty and local.
  EXPECT_EQ(rows(shadow), "r1:b1:01,r2:b2:11");
  EXPECT_EQ(rows("SELECT value FROM sync_state WHERE key = 'cursor'"), "9");

  // Joining account y keeps x's copy aside, whole, with its stamp device.
  ASSERT_TRUE(reset_sync_tables(conn, "y", "ky", "bob@example.com"));
  EXPECT_EQ(rows("SELECT group_concat(account || ':' || whole || ':' || stamp_device) FROM sync_kept_account"),
            "x:1:dev");
  // Empties the shadow and the last-synced keys, so the shadow checked next can only have come
  // back from the kept copy.
  ASSERT_TRUE(conn.exec("DELETE FROM sync_shadow; DELETE FROM sync_state WHERE key LIKE 'last_synced%'"));
  // Returning to x takes its kept copy back, with the same rows, dirty marks and cursor state.
  ASSERT_TRUE(reset_sync_tables(conn, "x", "k", "ada@example.com"));
  EXPECT_EQ(rows(shadow), "r1:b1:01,r2:b2:11");
  EXPECT_EQ(rows("SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM sync_state ORDER BY key)"),
            "account=x,dek_id=k,email=ada@example.com,joining=1,last_synced=whole,last_synced_from=x,"
            "stamp_device=dev");
}

// A picture hash taken of the pixels before they were stored as JPEG goes,
// for upkeep to take again from the thumbnail; the rest of the photo stays.
TEST(OpenIndex, IndexAtVersion35LetsGoOfPictureHashesNotTakenFromThumbnails) {
  testing::TempDir dir;
  const auto old_path = index_at_version(dir, 35,
        "INSERT INTO folder (id, path, added_at) VALUES (1, '/a', 10);"
        "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, hash,"
        " picture_hash, indexed_at) VALUES (1, 1, '/a/1.jpg', '1.jpg', 'jpg', 1, 0, 0, x'01', x'02', 5)");
  // The picture hash is cleared so upkeep takes it again. The file hash and `indexed_at` stay.
  Connection conn = open_migrated(old_path, 35);
  EXPECT_EQ(conn.query_text("SELECT hex(hash) || ' ' || indexed_at || ' ' || (picture_hash IS NULL) FROM photo")
                ->value_or(""),
            "01 5 1");
}

// Changes the person makes after the upgrade are noted past every stamp the
// sync tables held; a stamp past the ceiling, or one that does not read,
// counts for nothing.
TEST(OpenIndex, IndexAtVersion35NotesEditsPastEveryStampItsSyncTablesHold) {
  testing::TempDir dir;
  const auto old_path = index_at_version(dir, 35,
        "INSERT INTO sync_shadow (id, body, dirty, local) VALUES"
        " ('r1', '{\"v\":1,\"kind\":\"tag\",\"f\":{},\"t\":{\"name\":\"1700000000000:4:dev\"}}', 0, 1),"
        " ('r2', '{\"v\":1,\"kind\":\"tag\",\"f\":{},\"t\":{\"name\":\"253402300800000:0:dev\"}}', 0, 1),"
        " ('r3', 'not a record', 0, 1);"
        "INSERT INTO sync_kept_account (account, whole, kept_order) VALUES ('x', 1, 1);"
        "INSERT INTO sync_kept_shadow (account, id, body) VALUES"
        " ('x', 'r1', '{\"v\":1,\"kind\":\"tag\",\"f\":{},\"t\":{\"a\":\"1700000005000:2:dev\","
        "\"b\":\"1700000005000:1:dev\",\"c\":\"x:y\"}}')");
  Connection conn = open_migrated(old_path, 35);
  // Of the readable stamps, r1 gives 1700000000000 with counter 4. The kept copy gives
  // 1700000005000 with counters 2 and 1. The later time wins, and at equal times the larger
  // counter, giving (1700000005000, 2).
  EXPECT_EQ(edit_clock(conn).value(), (EditTime{1'700'000'005'000, 2}));
}

// A step that rebuilds a table others refer to fails when it breaks a
// reference, and goes through past one that was broken before it.
TEST(OpenIndex, ARebuildFailsOnlyOnReferencesItBreaks) {
  // Tests the reference check that `run_migrations` makes around steps marked as rebuilding
  // referenced tables.
  testing::TempDir dir;
  auto conn = open_index_with_key(dir.path() / "index.db", nullptr);
  ASSERT_TRUE(conn);
  // Past every real migration, so these steps add to the real schema without clashing with it.
  const uint64_t next = latest_index_version() + 1;
  const Migration tables[] = {{next,
                               "CREATE TABLE parent (id INTEGER PRIMARY KEY) STRICT;"
                               "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id)) STRICT;"
                               "INSERT INTO parent (id) VALUES (1), (2); INSERT INTO child VALUES (1), (2);"}};
  // Two parents, each referred to by one child.
  ASSERT_TRUE(run_migrations(*conn, tables, latest_index_version()));
  // An orphan from before: the rebuild below is not its doing.
  ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = 0; INSERT INTO child VALUES (9); PRAGMA foreign_keys = 1"));
  // Copies the parents that pass `keep` into a new table and drops the old one. The step is marked
  // as a rebuild (its fourth field), so foreign keys are off while it runs.
  auto rebuild = [&](uint64_t version, std::string_view keep) {
    const std::string sql = "CREATE TABLE parent_new (id INTEGER PRIMARY KEY AUTOINCREMENT) STRICT;"
                            "INSERT INTO parent_new SELECT id FROM parent WHERE " + std::string(keep) + ";"
                            "DROP TABLE parent; ALTER TABLE parent_new RENAME TO parent;";
    const Migration step[] = {{version, sql, {}, true}};
    // current is `version - 1`, so only this step is above it.
    return run_migrations(*conn, step, version - 1);
  };
  // Keeping only parent 1 leaves child 2 pointing nowhere: a new entry in the broken set, unlike
  // orphan 9.
  auto lost_one = rebuild(next + 1, "id = 1");
  ASSERT_FALSE(lost_one);
  EXPECT_EQ(lost_one.error().text(),
            "migration " + std::to_string(next + 1) + " failed: rows of child refer to rows that are gone");
  // The whole step was rolled back, its version row included, so the same version can be tried
  // again.
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM parent"), 2) << "rolled back";

  // "1" keeps every parent. The only broken reference is orphan 9, already in the set taken before
  // the step.
  auto kept_all = rebuild(next + 1, "1");
  EXPECT_TRUE(kept_all) << kept_all.error().text();
  // Three children, orphan 9 among them.
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM child"), 3);
  // The previous setting was 1, and it is restored after the step.
  EXPECT_EQ(count(*conn, "PRAGMA foreign_keys"), 1);
}

TEST(OpenIndex, FailingMigrationRollsBackAndNamesItsVersion) {
  testing::TempDir dir;
  auto conn = open_index_with_key(dir.path() / "index.db", nullptr);
  ASSERT_TRUE(conn);
  const uint64_t next = latest_index_version() + 1;
  const Migration extra[] = {
      {next, "CREATE TABLE extra_one (v INTEGER) STRICT;"},
      {next + 1, "CREATE TABLE extra_two (v INTEGER) STRICT; INSERT INTO nowhere VALUES (1);"},
      {next + 2, "CREATE TABLE extra_three (v INTEGER) STRICT;"},
  };
  // The first step commits, the second fails at the missing table, and the third is never tried.
  auto r = run_migrations(*conn, extra, latest_index_version());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "migration " + std::to_string(next + 1) + " failed: no such table: nowhere");
  // Only the first extra step was recorded.
  EXPECT_EQ(*schema_version(*conn), next);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'extra_one'"), 1);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM sqlite_schema WHERE name IN ('extra_two', 'extra_three')"), 0);
  // The failed step's transaction was rolled back, not left open.
  EXPECT_FALSE(conn->in_transaction());
}

TEST(OpenIndex, KeyedIndexOpensOnlyWithItsKey) {
  testing::TempDir dir;
  auto path = dir.path() / "index.db";
  const auto right = key_of(0xa5), wrong = key_of(0x5a);
  {
    // Creates the file keyed, so every later open must bring the same key.
    auto conn = open_index_with_key(path, &right);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->exec("INSERT INTO setting (key, value) VALUES ('k', 'v')"));
  }
  auto again = open_index_with_key(path, &right);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->query_text("SELECT value FROM setting")->value(), "v");
  auto ro = open_index_read_only_with_key(path, &right);
  ASSERT_TRUE(ro) << ro.error().text();
  EXPECT_EQ(ro->query_text("SELECT value FROM setting")->value(), "v");

  auto bad = open_index_with_key(path, &wrong);
  ASSERT_FALSE(bad);
  // The phrase from `apply_index_key`, followed by SQLite's error as the root.
  EXPECT_EQ(bad.error().text(),
            "the index at " + path.string() + " does not open with this key: file is not a database");
  auto bad_ro = open_index_read_only_with_key(path, &wrong);
  ASSERT_FALSE(bad_ro);
  // The read-only open also keys, and proves the key, when one is given.
  EXPECT_EQ(bad_ro.error().phrase(), "the index at " + path.string() + " does not open with this key");

  // Without a key the encrypted file fails at its first read, with SQLite's error.
  auto unkeyed = open_index_with_key(path, nullptr);
  ASSERT_FALSE(unkeyed);
  EXPECT_EQ(unkeyed.error().text(), "file is not a database");
}

TEST(OpenIndex, OpenFailuresNameWhatFailed) {
  testing::TempDir dir;
  auto blocker = dir.path() / "file";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
  // "file" is a regular file, so the parent folder cannot be made under it.
  auto no_dir = open_index_with_key(blocker / "index.db", nullptr);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().phrase(), "creating index directory " + blocker.string());

  // The part before the NUL names another file, which must not be made.
  std::filesystem::remove("idx");
  // A seven-character path. Only the part before the NUL would reach a C call, and that would name
  // "idx".
  auto zero = open_index_with_key(std::string("idx\0.db", 7), nullptr);
  ASSERT_FALSE(zero);
  EXPECT_THAT(zero.error().phrase(), HasSubstr("opening index at idx"));
  EXPECT_THAT(zero.error().text(), HasSubstr("the path holds a NUL byte"));
  // "idx" was removed before the open, so its absence shows the open made nothing there.
  EXPECT_FALSE(std::filesystem::exists("idx"));

  // The read-only open does not create, so a missing file fails with the read-only phrase.
  auto missing = open_index_read_only_with_key(dir.path() / "none.db", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().phrase(), "opening index read-only at " + (dir.path() / "none.db").string());
}

// Tests the triggers and cascades that follow a photo's deletion into the tables tied to it.
TEST(Schema, DeletingAPhotoCascadesToTextVectorAndFullText) {
  testing::TempDir dir;
  auto conn = open_index_with_key(dir.path() / "index.db", nullptr);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(
      "INSERT INTO folder (id, path, added_at) VALUES (1, '/p', 0);"
      "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at)"
      " VALUES (1, 1, '/p/beach.jpg', 'beach.jpg', 'jpg', 1, 0, 0),"
      "        (2, 1, '/p/city.jpg', 'city.jpg', 'jpg', 1, 0, 0);"
      "INSERT INTO photo_text (photo_id, text, lines, confidence) VALUES (1, 'Café sunset', 1, 0.9),"
      " (2, 'harbour', 1, 0.9);"
      "INSERT INTO photo_embedding (photo_id, model, bits, codes, scale)"
      " VALUES (1, 1, zeroblob(96), zeroblob(768), 1.0), (2, 1, zeroblob(96), zeroblob(768), 1.0);"
      "INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) VALUES (1, 0, 0, 0.5, 0);"
      "INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale) VALUES (1, 0, 0, 1, 1, 1, x'00', 1);"));
  // 'cafe' matches the text 'Café sunset'.
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM photo_text_fts WHERE photo_text_fts MATCH 'cafe'"), 1);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM photo_name_fts WHERE photo_name_fts MATCH 'beach'"), 1);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM photo_vector"), 2);

  ASSERT_TRUE(conn->exec("DELETE FROM photo WHERE id = 1"));
  for (const char* sql : {"SELECT count(*) FROM photo_text WHERE photo_id = 1",
                          "SELECT count(*) FROM photo_text_fts WHERE photo_text_fts MATCH 'cafe'",
                          "SELECT count(*) FROM photo_name_fts WHERE photo_name_fts MATCH 'beach'",
                          "SELECT count(*) FROM photo_vector WHERE photo_id = 1",
                          "SELECT count(*) FROM photo_embedding WHERE photo_id = 1",
                          "SELECT count(*) FROM photo_colour", "SELECT count(*) FROM photo_face"}) {
    EXPECT_EQ(count(*conn, sql), 0) << sql;
  }
  // Photo 2's vector is still there.
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM photo_vector"), 1);
  // Photo 2's text is still indexed.
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM photo_text_fts WHERE photo_text_fts MATCH 'harbour'"), 1);

  // A rename reaches the name index; other updates leave it alone.
  ASSERT_TRUE(conn->exec("UPDATE photo SET name = 'market.jpg' WHERE id = 2"));
  // Photo 2, renamed from city.jpg, is now found under its new name.
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM photo_name_fts WHERE photo_name_fts MATCH 'market'"), 1);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM photo_name_fts WHERE photo_name_fts MATCH 'city'"), 0);
}

TEST(IndexHelpers, PathWithSuffixAndUnixTime) {
  // The suffix joins the last component directly, with no separator.
  EXPECT_EQ(path_with_suffix("/x/y/index.db", "-wal"), std::filesystem::path("/x/y/index.db-wal"));
  EXPECT_EQ(path_with_suffix("index.db", ".encrypting"), std::filesystem::path("index.db.encrypting"));
  using namespace std::chrono;
  // A time before 1970 gives 0.
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0);
  // 1500 ms is cut down to 1 whole second, not rounded.
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1500))), 1);
  // Only a lower bound, since the clock's actual time varies.
  EXPECT_GT(unix_now(), 1'600'000'000);
}

}  // namespace
}  // namespace morvel::db
