#include "db/sync.h"
#include "db/rows.h"
#include "db/sync_accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "db/content_fixture.h"
#include "db/settings.h"
#include "db/tags.h"

namespace morvel::db {
namespace {

using nlohmann::json;

constexpr char kHashA[] = "aa00000000000000000000000000000000000000000000000000000000000001";
constexpr char kHashB[] = "bb00000000000000000000000000000000000000000000000000000000000002";

class SyncTest : public testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    folder = add_folder("/lib");
  }

  void set_hash(int64_t photo, const char* hex) {
    ASSERT_TRUE(conn.exec("UPDATE photo SET hash = X'" + std::string(hex) + "' WHERE id = " + std::to_string(photo)));
  }
  void run(const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  ApplyOutcome apply(std::string_view kind, const json& fields, bool deleted = false) {
    auto photos = photo_ids_by_hash(conn);
    EXPECT_TRUE(photos) << photos.error().text();
    auto r = apply_sync_record(conn, kind, fields, deleted, *photos);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ApplyOutcome::Unusable;
  }
  std::string text(const std::string& sql) {
    auto r = conn.query_text(sql);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r ? **r : "<none>";
  }
  std::vector<std::string> keys() {
    auto records = local_sync_records(conn);
    EXPECT_TRUE(records) << records.error().text();
    std::vector<std::string> out;
    if (records)
      for (auto& r : *records) out.push_back(r.key);
    return out;
  }
  std::vector<std::string> memory_names() {
    std::vector<std::string> out;
    auto stmt = conn.prepare("SELECT name FROM collection ORDER BY id");
    auto names = collect_rows(*stmt, [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(names) << names.error().text();
    if (names) out = std::move(*names);
    return out;
  }

  int64_t folder = 0;
};

TEST_F(SyncTest, LocalRecordsFollowTheLibrary) {
  int64_t p1 = add_photo(folder, "/lib/a.jpg");
  int64_t p2 = add_photo(folder, "/lib/b.jpg");
  run("INSERT INTO tag (id, name, fold) VALUES (1, 'Beach', 'beach'), (2, 'From File', 'from file')");
  run("INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (" + std::to_string(p1) + ", 1, 0), (" +
      std::to_string(p2) + ", 2, 1)");
  run("INSERT INTO collection (id, name, created_at, sync_id) VALUES (1, 'Trip', 5, 'm-1'), (2, 'Local', 6, NULL)");
  run("INSERT INTO collection_photo VALUES (1, " + std::to_string(p1) + ", 7, 3), (2, " + std::to_string(p1) +
      ", 8, 1)");
  run("INSERT INTO saved_search VALUES ('Dogs AT Home', 'dogs', '{\"x\":1}', 9)");
  ASSERT_TRUE(set_setting(conn, "appearance.theme", "dark"));
  ASSERT_TRUE(set_setting(conn, "voice.speak", "1"));
  ASSERT_TRUE(set_setting(conn, "voice.listen", "1"));  // not carried by sync

  // Photo a has no hash yet: neither its tag nor its place in the memory is a record.
  EXPECT_EQ(keys(), (std::vector<std::string>{"memory:m-1", "saved:dogs at home", "setting:voice.speak",
                                              "setting:appearance.theme"}));

  set_hash(p1, kHashA);
  set_hash(p2, kHashB);
  auto records = local_sync_records(conn);
  ASSERT_TRUE(records) << records.error().text();
  std::vector<std::string> got;
  for (auto& r : *records) got.push_back(r.key);
  EXPECT_EQ(got, (std::vector<std::string>{std::string("tag:") + kHashA + ":beach", "memory:m-1",
                                           std::string("memory_photo:m-1:") + kHashA, "saved:dogs at home",
                                           "setting:voice.speak", "setting:appearance.theme"}));
  EXPECT_EQ((*records)[0].fields, (json{{"hash", kHashA}, {"fold", "beach"}, {"name", "Beach"}}));
  EXPECT_EQ((*records)[1].fields, (json{{"memory", "m-1"}, {"name", "Trip"}, {"sort", "newest"}, {"created_at", 5}}));
  EXPECT_EQ((*records)[2].fields, (json{{"memory", "m-1"}, {"hash", kHashA}, {"added_at", 7}, {"pos", 3}}));
  EXPECT_EQ((*records)[3].kind, "saved_search");
  EXPECT_EQ((*records)[3].fields,
            (json{{"name", "Dogs AT Home"}, {"query", "dogs"}, {"filter", "{\"x\":1}"}, {"saved_at", 9}}));
  EXPECT_EQ((*records)[5].fields, (json{{"key", "appearance.theme"}, {"value", "dark"}}));
}

TEST_F(SyncTest, DuplicateContentPhotosAreOneHashAndTaggedAlike) {
  int64_t p1 = add_photo(folder, "/lib/a.jpg");
  int64_t p2 = add_photo(folder, "/lib/copy-of-a.jpg");
  set_hash(p1, kHashA);
  set_hash(p2, kHashA);
  auto map = photo_ids_by_hash(conn);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at(kHashA).size(), 2u);

  // A tag read from one file becomes the person's.
  run("INSERT INTO tag (id, name, fold) VALUES (1, 'Beach', 'beach')");
  run("INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (" + std::to_string(p1) + ", 1, 1)");
  EXPECT_EQ(apply("tag", {{"hash", kHashA}, {"name", "  BEACH "}, {"fold", "ignored"}}), ApplyOutcome::Applied);
  EXPECT_EQ(count("SELECT count(*) FROM photo_tag WHERE tag_id = 1 AND source = 0"), 2);
  EXPECT_EQ(text("SELECT name FROM tag WHERE id = 1"), "Beach");  // the existing tag keeps its display name

  EXPECT_EQ(apply("tag", {{"hash", kHashA}, {"name", "beach"}}, true), ApplyOutcome::Applied);
  EXPECT_EQ(count("SELECT count(*) FROM photo_tag"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tag"), 0);  // pruned once no photo carries it
}

TEST_F(SyncTest, TagRecordsThatCannotApply) {
  set_hash(add_photo(folder, "/lib/a.jpg"), kHashA);
  struct Case {
    json fields;
    bool deleted;
    ApplyOutcome want;
  };
  const Case cases[] = {
      {{{"hash", kHashA}, {"name", "   "}}, false, ApplyOutcome::Unusable},
      {{{"hash", kHashA}, {"name", std::string(65, 'x')}}, false, ApplyOutcome::Unusable},
      {{{"hash", kHashA}, {"name", std::string("a\0b", 3)}}, false, ApplyOutcome::Unusable},
      {{{"hash", kHashA}}, false, ApplyOutcome::Unusable},
      {{{"hash", 7}, {"name", "x"}}, false, ApplyOutcome::Unusable},
      {{{"hash", kHashB}, {"name", "x"}}, false, ApplyOutcome::NotHere},
      {{{"hash", kHashB}, {"name", "x"}}, true, ApplyOutcome::NotHere},
      {json::array(), false, ApplyOutcome::Unusable},
  };
  for (const auto& c : cases) EXPECT_EQ(apply("tag", c.fields, c.deleted), c.want) << c.fields.dump();
  EXPECT_EQ(apply("album", {{"hash", kHashA}}), ApplyOutcome::Unusable);
  EXPECT_EQ(count("SELECT count(*) FROM tag"), 0);
}

TEST_F(SyncTest, MemoryRecordsAreStoredAsTheLibraryWouldHaveThem) {
  EXPECT_EQ(apply("memory", {{"memory", "m-1"}, {"sort", "random"}, {"created_at", 10}}), ApplyOutcome::Applied);
  EXPECT_EQ(text("SELECT name || '|' || sort || '|' || created_at FROM collection WHERE sync_id = 'm-1'"),
            "Memory|newest|10");

  // An update renames and re-sorts but keeps the creation time.
  EXPECT_EQ(apply("memory", {{"memory", "m-1"}, {"name", "  Summer   trip "}, {"sort", "own"}, {"created_at", 99}}),
            ApplyOutcome::Applied);
  EXPECT_EQ(text("SELECT name || '|' || sort || '|' || created_at FROM collection WHERE sync_id = 'm-1'"),
            "Summer trip|own|10");

  // Names the library would refuse change nothing.
  EXPECT_EQ(apply("memory", {{"memory", "m-1"}, {"name", " "}}), ApplyOutcome::Unusable);
  EXPECT_EQ(apply("memory", {{"memory", "m-1"}, {"name", std::string(81, 'n')}}), ApplyOutcome::Unusable);
  EXPECT_EQ(apply("memory", {{"memory", "m-1"}, {"name", std::string("a\0b", 3)}}), ApplyOutcome::Unusable);
  EXPECT_EQ(apply("memory", {{"name", "no id"}}), ApplyOutcome::Unusable);
  EXPECT_EQ(memory_names(), std::vector<std::string>{"Summer trip"});

  EXPECT_EQ(apply("memory", {{"memory", "never-here"}}, true), ApplyOutcome::Applied);
  EXPECT_EQ(apply("memory", {{"memory", "m-1"}}, true), ApplyOutcome::Applied);
  EXPECT_EQ(count("SELECT count(*) FROM collection"), 0);
}

TEST_F(SyncTest, MemoryNameClashLeavesTheOlderWithTheName) {
  // The record is younger than the local memory: it takes the first free number.
  run("INSERT INTO collection (name, created_at) VALUES ('trip', 100), ('Trip (2)', 100)");
  EXPECT_EQ(apply("memory", {{"memory", "m-young"}, {"name", "Trip"}, {"created_at", 200}}), ApplyOutcome::Applied);
  EXPECT_EQ(memory_names(), (std::vector<std::string>{"trip", "Trip (2)", "Trip (3)"}));
  // Applying it again does not move it on to the next number.
  EXPECT_EQ(apply("memory", {{"memory", "m-young"}, {"name", "Trip"}, {"created_at", 200}}), ApplyOutcome::Applied);
  EXPECT_EQ(memory_names(), (std::vector<std::string>{"trip", "Trip (2)", "Trip (3)"}));

  // The record is older: it keeps the name and the local memory is numbered
  // under its own spelling, as the other computer numbers it when its record
  // arrives there.
  run("DELETE FROM collection");
  run("INSERT INTO collection (name, created_at) VALUES ('BEACH', 100)");
  EXPECT_EQ(apply("memory", {{"memory", "m-old"}, {"name", "beach"}, {"created_at", 50}}), ApplyOutcome::Applied);
  EXPECT_EQ(memory_names(), (std::vector<std::string>{"BEACH (2)", "beach"}));

  // Same time: the sync id decides, a memory without one counting as "".
  run("DELETE FROM collection");
  run("INSERT INTO collection (name, created_at, sync_id) VALUES ('Park', 100, 'b')");
  EXPECT_EQ(apply("memory", {{"memory", "a"}, {"name", "park"}, {"created_at", 100}}), ApplyOutcome::Applied);
  EXPECT_EQ(memory_names(), (std::vector<std::string>{"Park (2)", "park"}));
}

// A record either applies whole or leaves the library as it was, on its own
// or inside the sync pass's transaction. The failure is forced with a trigger
// on the statement that comes after the first change.
TEST_F(SyncTest, ARecordThatFailsHalfWayLeavesNothingBehind) {
  int64_t p1 = add_photo(folder, "/lib/a.jpg");
  int64_t p2 = add_photo(folder, "/lib/copy-of-a.jpg");
  set_hash(p1, kHashA);
  set_hash(p2, kHashA);
  run("INSERT INTO collection (name, created_at) VALUES ('Trip', 100)");
  run("CREATE TEMP TRIGGER no_new_memory BEFORE INSERT ON collection BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  run("CREATE TEMP TRIGGER no_second_copy BEFORE INSERT ON photo_tag WHEN NEW.photo_id = " + std::to_string(p2) +
      " BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  struct Case {
    const char* kind;
    json fields;
  };
  const Case cases[] = {
      // The older record first renames the local memory, then cannot be written.
      {"memory", {{"memory", "m-old"}, {"name", "trip"}, {"created_at", 50}}},
      // The tag row is made and the first copy tagged, then the second fails.
      {"tag", {{"hash", kHashA}, {"name", "Beach"}}},
  };
  for (bool in_outer : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.kind) + (in_outer ? " inside the pass's transaction" : " alone"));
      auto photos = photo_ids_by_hash(conn);
      ASSERT_TRUE(photos);
      std::optional<Transaction> outer;
      if (in_outer) {
        auto tx = Transaction::begin(conn);
        ASSERT_TRUE(tx) << tx.error().text();
        outer.emplace(std::move(*tx));
        // Work of the pass before the failing record stays the pass's to commit.
        ASSERT_EQ(apply("saved_search", {{"name", "Dogs"}, {"query", "dogs"}}), ApplyOutcome::Applied);
      }
      auto r = apply_sync_record(conn, c.kind, c.fields, false, *photos);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().root(), "disk full");
      if (outer) {
        ASSERT_TRUE(outer->commit());
        EXPECT_EQ(count("SELECT count(*) FROM saved_search"), 1);
        run("DELETE FROM saved_search");
      }
      EXPECT_FALSE(conn.in_transaction());
      EXPECT_EQ(memory_names(), std::vector<std::string>{"Trip"});
      EXPECT_EQ(count("SELECT count(*) FROM tag"), 0);
      EXPECT_EQ(count("SELECT count(*) FROM photo_tag"), 0);
    }
  }
}

TEST_F(SyncTest, MemoryPhotoRecords) {
  int64_t p1 = add_photo(folder, "/lib/a.jpg");
  int64_t p2 = add_photo(folder, "/lib/a-copy.jpg");
  set_hash(p1, kHashA);
  set_hash(p2, kHashA);
  json fields = {{"memory", "m-1"}, {"hash", kHashA}, {"added_at", 5}, {"pos", 2}};
  EXPECT_EQ(apply("memory_photo", fields), ApplyOutcome::NotHere);  // the memory has not arrived yet

  ASSERT_EQ(apply("memory", {{"memory", "m-1"}, {"name", "Trip"}}), ApplyOutcome::Applied);
  EXPECT_EQ(apply("memory_photo", {{"memory", "m-1"}, {"hash", kHashB}}), ApplyOutcome::NotHere);
  EXPECT_EQ(apply("memory_photo", {{"memory", "m-1"}}), ApplyOutcome::Unusable);
  EXPECT_EQ(apply("memory_photo", fields), ApplyOutcome::Applied);
  EXPECT_EQ(count("SELECT count(*) FROM collection_photo WHERE added_at = 5 AND position = 2"), 2);

  // A photo already there keeps when it was added; only its place moves. A
  // number with a fraction reads as 0.
  EXPECT_EQ(apply("memory_photo", {{"memory", "m-1"}, {"hash", kHashA}, {"added_at", 9}, {"pos", 4.5}}),
            ApplyOutcome::Applied);
  EXPECT_EQ(count("SELECT count(*) FROM collection_photo WHERE added_at = 5 AND position = 0"), 2);

  EXPECT_EQ(apply("memory_photo", fields, true), ApplyOutcome::Applied);
  EXPECT_EQ(count("SELECT count(*) FROM collection_photo"), 0);
}

// A record is about content; which copies of it carry the tag, or lie in
// the memory, is the person's choice here. A copy untagged or taken out stays
// so however often the record is applied again, while the copies that have
// it follow the record.
TEST_F(SyncTest, ACopyTheRecordNoLongerCoversStaysAsThePersonLeftIt) {
  int64_t p1 = add_photo(folder, "/lib/a.jpg");
  int64_t p2 = add_photo(folder, "/lib/copy-of-a.jpg");
  set_hash(p1, kHashA);
  set_hash(p2, kHashA);
  ASSERT_EQ(apply("memory", {{"memory", "m-1"}, {"name", "Trip"}}), ApplyOutcome::Applied);
  const json tag = {{"hash", kHashA}, {"fold", "beach"}, {"name", "Beach"}};
  json in_memory = {{"memory", "m-1"}, {"hash", kHashA}, {"added_at", 5}, {"pos", 2}};
  ASSERT_EQ(apply("tag", tag), ApplyOutcome::Applied);
  ASSERT_EQ(apply("memory_photo", in_memory), ApplyOutcome::Applied);
  EXPECT_EQ(count("SELECT count(*) FROM photo_tag"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM collection_photo"), 2);

  ASSERT_TRUE(untag_photo(conn, p1, "beach"));
  run("DELETE FROM collection_photo WHERE photo_id = " + std::to_string(p1));
  in_memory["pos"] = 7;
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(apply("tag", tag), ApplyOutcome::Applied);
    EXPECT_EQ(apply("memory_photo", in_memory), ApplyOutcome::Applied);
    EXPECT_EQ(count("SELECT photo_id FROM photo_tag"), p2);
    EXPECT_EQ(count("SELECT photo_id FROM collection_photo WHERE position = 7"), p2);
    EXPECT_EQ(count("SELECT count(*) FROM collection_photo"), 1);
  }
}

// The key a record would be applied under is the key its thing has once
// applied, so a record whose id is not that key's can be told apart.
TEST_F(SyncTest, TheKeyARecordTouchesIsTheKeyOfWhatItBecomes) {
  set_hash(add_photo(folder, "/lib/a.jpg"), kHashA);
  struct Case {
    const char* kind;
    json fields;
  };
  const Case applied[] = {
      {"memory", {{"memory", "m-1"}, {"name", "Trip"}}},
      {"memory_photo", {{"memory", "m-1"}, {"hash", kHashA}}},
      {"tag", {{"hash", kHashA}, {"fold", "something else"}, {"name", " Beach Huts "}}},
      {"saved_search", {{"name", "  Dogs   AT home "}, {"query", "dogs"}}},
      {"setting", {{"key", "appearance.theme"}, {"value", "dark"}}},
  };
  std::vector<std::string> touched;
  for (const auto& c : applied) {
    ASSERT_EQ(apply(c.kind, c.fields), ApplyOutcome::Applied) << c.kind;
    touched.push_back(sync_record_key(c.kind, c.fields).value_or("<none>"));
  }
  std::sort(touched.begin(), touched.end());
  std::vector<std::string> made = keys();
  std::sort(made.begin(), made.end());
  EXPECT_EQ(touched, made);

  // Fields that name nothing touch nothing.
  const Case nameless[] = {
      {"memory", {{"name", "Trip"}}},       {"memory_photo", {{"memory", "m-1"}}}, {"tag", {{"hash", kHashA}}},
      {"saved_search", {{"query", "q"}}}, {"setting", {{"key", 3}}},              {"album", {{"memory", "m-1"}}},
  };
  for (const auto& c : nameless) EXPECT_EQ(sync_record_key(c.kind, c.fields), std::nullopt) << c.kind;
}

TEST_F(SyncTest, SavedSearchRecords) {
  EXPECT_EQ(apply("saved_search", {{"name", "Dogs"}, {"query", "dogs"}, {"saved_at", -3}}), ApplyOutcome::Applied);
  EXPECT_EQ(text("SELECT filter || '|' || saved_at FROM saved_search WHERE name = 'Dogs'"), "{}|-3");
  // One ASCII-case rule on both sides: the record replaces the row it folds to.
  EXPECT_EQ(apply("saved_search", {{"name", "DOGS"}, {"query", "big dogs"}, {"filter", "{\"a\":1}"}}),
            ApplyOutcome::Applied);
  EXPECT_EQ(text("SELECT name || '|' || query || '|' || filter FROM saved_search"), "DOGS|big dogs|{\"a\":1}");

  EXPECT_EQ(apply("saved_search", {{"name", "  "}}), ApplyOutcome::Unusable);
  EXPECT_EQ(apply("saved_search", {{"name", std::string(81, 's')}}), ApplyOutcome::Unusable);
  EXPECT_EQ(apply("saved_search", {{"query", "x"}}), ApplyOutcome::Unusable);
  EXPECT_EQ(count("SELECT count(*) FROM saved_search"), 1);

  EXPECT_EQ(apply("saved_search", {{"name", "dogs"}}, true), ApplyOutcome::Applied);
  EXPECT_EQ(count("SELECT count(*) FROM saved_search"), 0);
}

TEST_F(SyncTest, SavedSearchesTheTableTellsApartKeepApartRecords) {
  // The table compares names without regard to ASCII case only, so these are
  // two rows; they must stay two records.
  run("INSERT INTO saved_search VALUES ('Ärger', 'a', '{}', 1), ('ärger', 'b', '{}', 2)");
  auto got = keys();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(saved_search_record_key("Ärger AT Home"), "saved:Ärger at home");

  // Names the table holds as one are one record, whichever spelling is kept.
  run("DELETE FROM saved_search");
  run("INSERT INTO saved_search VALUES ('Trips', 'trip', '{}', 1)");
  EXPECT_FALSE(conn.exec("INSERT INTO saved_search VALUES ('trips', 'other', '{}', 2)"));
  EXPECT_EQ(keys(), std::vector<std::string>{"saved:trips"});
  EXPECT_EQ(saved_search_record_key("trips"), "saved:trips");
}

TEST_F(SyncTest, SettingRecords) {
  EXPECT_EQ(apply("setting", {{"key", "voice.listen"}, {"value", "1"}}), ApplyOutcome::Unusable);
  EXPECT_EQ(apply("setting", {{"key", 5}}), ApplyOutcome::Unusable);
  EXPECT_EQ(apply("setting", {{"key", "appearance.contrast"}}), ApplyOutcome::Applied);
  EXPECT_EQ(get_setting(conn, "appearance.contrast")->value_or("<none>"), "");
  EXPECT_EQ(apply("setting", {{"key", "voice.phrases"}, {"value", "[\"hey morvel\"]"}}), ApplyOutcome::Applied);
  EXPECT_EQ(get_setting(conn, "voice.phrases")->value_or("<none>"), "[\"hey morvel\"]");
  EXPECT_EQ(apply("setting", {{"key", "voice.phrases"}}, true), ApplyOutcome::Applied);
  EXPECT_FALSE(get_setting(conn, "voice.phrases")->has_value());
  EXPECT_FALSE(get_setting(conn, "voice.listen")->has_value());
}

TEST_F(SyncTest, ShadowAndState) {
  ASSERT_TRUE(put_sync_shadow(conn, "r1", "old", true, true));
  ASSERT_TRUE(put_sync_shadow(conn, "r2", "b2", false, false));
  ASSERT_TRUE(put_sync_shadow(conn, "r1", "new", true, true));
  // The server accepted "old", but the row has changed since: it stays dirty.
  ASSERT_TRUE(clear_sync_dirty(conn, "r1", "old"));
  auto rows = load_sync_shadow(conn);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<ShadowRow>{{"r1", "new", true, true}, {"r2", "b2", false, false}}));
  ASSERT_TRUE(clear_sync_dirty(conn, "r1", "new"));
  EXPECT_FALSE(load_sync_shadow(conn)->at(0).dirty);

  EXPECT_FALSE(get_sync_state(conn, "cursor")->has_value());
  ASSERT_TRUE(set_sync_state(conn, "cursor", "1"));
  ASSERT_TRUE(set_sync_state(conn, "cursor", "2"));
  EXPECT_EQ(get_sync_state(conn, "cursor")->value_or(""), "2");
}

TEST_F(SyncTest, RecordPhotoHash) {
  EXPECT_EQ(record_photo_hash("tag", {{"hash", "ab"}}), "ab");
  EXPECT_EQ(record_photo_hash("memory_photo", {{"hash", "cd"}}), "cd");
  EXPECT_EQ(record_photo_hash("memory", {{"hash", "ab"}}), std::nullopt);
  EXPECT_EQ(record_photo_hash("tag", {{"hash", 1}}), std::nullopt);
  EXPECT_EQ(record_photo_hash("tag", json::object()), std::nullopt);
}

TEST_F(SyncTest, IntegerFieldsReadAsTheRecordMeantThem) {
  struct Case {
    json value;
    int64_t want;
  };
  const Case cases[] = {{json(-7), -7}, {json(uint64_t{1} << 63), 0}, {json(3.0), 0}, {json("5"), 0}, {json(), 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(apply("saved_search", {{"name", "s"}, {"query", "q"}, {"saved_at", c.value}}), ApplyOutcome::Applied);
    EXPECT_EQ(count("SELECT saved_at FROM saved_search"), c.want) << c.value.dump();
  }
}

// Memories get their sync ids from the caller's id maker, once, and all or
// nothing: a maker or index that fails half way leaves no memory with one.
TEST_F(SyncTest, MemorySyncIdsAreGivenOnceAndWhole) {
  run("INSERT INTO collection (id, name, created_at, sync_id) VALUES (1, 'A', 1, NULL), (2, 'B', 2, 'kept'), "
      "(3, 'C', 3, NULL)");
  int made = 0;
  auto maker = [&]() -> Result<std::string> { return "id-" + std::to_string(++made); };
  auto given = assign_memory_sync_ids(conn, maker);
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(*given, 2);
  EXPECT_EQ(text("SELECT group_concat(sync_id, ',') FROM (SELECT sync_id FROM collection ORDER BY id)"),
            "id-1,kept,id-2");
  given = assign_memory_sync_ids(conn, maker);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, 0);
  EXPECT_EQ(made, 2);

  run("INSERT INTO collection (id, name, created_at) VALUES (4, 'D', 4), (5, 'E', 5)");
  const std::function<Result<std::string>()> failing[] = {
      [&]() -> Result<std::string> {
        if (++made > 3) return fail("no randomness for an id: out of entropy");
        return "id-" + std::to_string(made);
      },
      // The second memory is given an id already in use: the index refuses it.
      [&]() -> Result<std::string> { return ++made > 3 ? "id-1" : "id-" + std::to_string(made); },
  };
  for (bool in_outer : {false, true}) {
    for (const auto& maker_that_fails : failing) {
      made = 2;
      std::optional<Transaction> outer;
      if (in_outer) {
        auto tx = Transaction::begin(conn);
        ASSERT_TRUE(tx);
        outer.emplace(std::move(*tx));
        ASSERT_TRUE(set_sync_state(conn, "cursor", "7"));
      }
      EXPECT_FALSE(assign_memory_sync_ids(conn, maker_that_fails));
      if (outer) {
        // The pass's own work before the failure is still the pass's to keep.
        EXPECT_EQ(get_sync_state(conn, "cursor")->value_or(""), "7");
        run("DELETE FROM sync_state");
        ASSERT_TRUE(outer->commit());
      }
      EXPECT_EQ(count("SELECT count(*) FROM collection WHERE sync_id IS NULL"), 2) << (in_outer ? "inside" : "alone");
    }
  }
}

// The shadow's rows and the sync state, as text.
class SyncAccountsTest : public SyncTest {
 protected:
  // `account`'s copy, as the computer syncing with it leaves it.
  void synced_with(const std::string& account, const std::string& email, const std::string& row) {
    run("DELETE FROM sync_shadow; DELETE FROM sync_state");
    ASSERT_TRUE(put_sync_shadow(conn, row, "body of " + row, true, true));
    ASSERT_TRUE(set_sync_state(conn, "account", account));
    ASSERT_TRUE(set_sync_state(conn, "dek_id", "dek-" + account));
    ASSERT_TRUE(set_sync_state(conn, "cursor", "120"));
    ASSERT_TRUE(set_sync_state(conn, kSyncEmail, email));
    ASSERT_TRUE(set_sync_state(conn, kSyncStampDevice, "dev-" + account));
  }
  std::string rows() {
    return text("SELECT coalesce(group_concat(id || ':' || body || ':' || dirty || local, ','), '') FROM "
                "(SELECT * FROM sync_shadow ORDER BY id)");
  }
  std::string state() {
    return text("SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM sync_state ORDER BY key)");
  }
  std::string kept() {
    return text("SELECT coalesce(group_concat(account || ':' || coalesce(email, '-') || ':' || whole || ':' || "
                "(SELECT group_concat(id, '+') FROM sync_kept_shadow s WHERE s.account = a.account), ','), '') "
                "FROM (SELECT * FROM sync_kept_account ORDER BY kept_order) a");
  }
};

TEST_F(SyncAccountsTest, EachAccountLeftKeepsItsCopyAndAJoinComparesWithTheRightOne) {
  synced_with("x", "ada@example.com", "r1");
  // Another person's account, never synced here: the copy of the account
  // left is kept, and the join takes it as another person's.
  ASSERT_TRUE(reset_sync_tables(conn, "y", "dek-y", "bob@example.com"));
  EXPECT_EQ(kept(), "x:ada@example.com:1:r1");
  EXPECT_EQ(rows(), "r1:body of r1:11");
  EXPECT_EQ(state(), "account=y,dek_id=dek-y,email=bob@example.com,joining=1,last_synced=whole,"
                     "last_synced_elsewhere=1,last_synced_from=x,stamp_device=dev-x");
  // Another account again before a pass took it: those rows are no copy of
  // y's, and the newest kept copy is taken afresh.
  ASSERT_TRUE(reset_sync_tables(conn, "z", "dek-z", "cy@example.com"));
  EXPECT_EQ(kept(), "x:ada@example.com:1:r1");
  EXPECT_EQ(state(), "account=z,dek_id=dek-z,email=cy@example.com,joining=1,last_synced=whole,"
                     "last_synced_elsewhere=1,last_synced_from=x,stamp_device=dev-x");

  // y synced (its join not ended, a change made here still awaited), then
  // the way back to x: x's own copy, removals and all.
  synced_with("y", "bob@example.com", "r2");
  ASSERT_TRUE(set_sync_state(conn, kSyncJoining, "1"));
  ASSERT_TRUE(set_sync_state(conn, kSyncChangedHere, "{}"));
  ASSERT_TRUE(reset_sync_tables(conn, "x", "dek-x", "ada@example.com"));
  EXPECT_EQ(kept(), "x:ada@example.com:1:r1,y:bob@example.com:0:r2");
  EXPECT_EQ(rows(), "r1:body of r1:11");
  EXPECT_EQ(state(), "account=x,dek_id=dek-x,email=ada@example.com,joining=1,last_synced=whole,last_synced_from=x,"
                     "stamp_device=dev-x");
  // What was synced since x's copy was kept: y's.
  auto since = accounts_kept_since(conn, "x");
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ((*since)[0].account, "y");
  EXPECT_EQ((*since)[0].stamp_device, "dev-y");
  EXPECT_EQ(load_kept_copy(conn, "y").value(), (std::vector<ShadowRow>{{"r2", "body of r2", true, true}}));
  EXPECT_TRUE(accounts_kept_since(conn, "y").value().empty());
  // Back to y: its own copy, part of it only, with what its join awaited.
  ASSERT_TRUE(reset_sync_tables(conn, "y", "dek-y", "bob@example.com"));
  EXPECT_EQ(rows(), "r2:body of r2:11");
  EXPECT_EQ(state(), "account=y,changed_here={},dek_id=dek-y,email=bob@example.com,joining=1,last_synced=part,"
                     "last_synced_from=y,stamp_device=dev-y");

  // x deleted and made afresh under another id: the copy of the same
  // e-mail, though y's was kept later.
  synced_with("y", "bob@example.com", "r3");
  ASSERT_TRUE(reset_sync_tables(conn, "x-afresh", "dek-new", "ada@example.com"));
  EXPECT_EQ(rows(), "r1:body of r1:11");
  EXPECT_EQ(state(), "account=x-afresh,dek_id=dek-new,email=ada@example.com,joining=1,last_synced=whole,"
                     "last_synced_from=x,stamp_device=dev-x");
}

TEST_F(SyncAccountsTest, ANewDataKeyOfTheSameAccountKeepsItsRecordsToSendAgain) {
  // Every record kept, each to be sent again; the library is no newcomer.
  synced_with("x", "ada@example.com", "r1");
  ASSERT_TRUE(put_sync_shadow(conn, "r2", "deleted body", false, false));
  ASSERT_TRUE(reset_sync_tables(conn, "x", "dek-new", "ada@example.com"));
  EXPECT_EQ(rows(), "r1:body of r1:11,r2:deleted body:10");
  EXPECT_EQ(state(), "account=x,dek_id=dek-new,email=ada@example.com");
  EXPECT_EQ(kept(), "");

  // One that had not yet pulled the whole account goes on joining.
  synced_with("x", "ada@example.com", "r1");
  ASSERT_TRUE(set_sync_state(conn, kSyncJoining, "1"));
  ASSERT_TRUE(reset_sync_tables(conn, "x", "dek-new", ""));
  EXPECT_EQ(state(), "account=x,dek_id=dek-new,email=ada@example.com,joining=1");

  // One whose join has not yet taken what was last synced keeps those rows
  // as they are, to be taken under the new key.
  synced_with("x", "ada@example.com", "r1");
  ASSERT_TRUE(reset_sync_tables(conn, "y", "dek-y", "bob@example.com"));
  ASSERT_TRUE(reset_sync_tables(conn, "y", "dek-y2", "bob@example.com"));
  EXPECT_EQ(rows(), "r1:body of r1:11");
  EXPECT_EQ(state(), "account=y,dek_id=dek-y2,email=bob@example.com,joining=1,last_synced=whole,"
                     "last_synced_elsewhere=1,last_synced_from=x,stamp_device=dev-x");
}

// The same person's account deleted and made afresh (its e-mail the
// shadow's): what was last synced goes on, every row to be sent again with
// its stamps, as under a new key; the account left keeps no copy.
TEST_F(SyncAccountsTest, AnAccountOfTheShadowsEmailGoesOnFromWhatWasLastSynced) {
  synced_with("x", "ada@example.com", "r1");
  ASSERT_TRUE(put_sync_shadow(conn, "r2", "deleted body", false, false));
  ASSERT_TRUE(reset_sync_tables(conn, "x-afresh", "dek-new", "ada@example.com"));
  EXPECT_EQ(rows(), "r1:body of r1:11,r2:deleted body:10");
  EXPECT_EQ(state(), "account=x-afresh,dek_id=dek-new,email=ada@example.com");
  EXPECT_EQ(kept(), "");

  // Another person's account still joins with the copy kept.
  ASSERT_TRUE(reset_sync_tables(conn, "y", "dek-y", "bob@example.com"));
  EXPECT_EQ(kept(), "x-afresh:ada@example.com:1:r1+r2");
  EXPECT_EQ(state(), "account=y,dek_id=dek-y,email=bob@example.com,joining=1,last_synced=whole,"
                     "last_synced_elsewhere=1,last_synced_from=x-afresh");
}

TEST_F(SyncAccountsTest, ResettingSyncTablesIsWholeOrNothing) {
  // Writing the new key's id fails after both tables were emptied: the old
  // shadow, cursor and labels stay as they were, never an empty shadow still
  // labelled with the old key, and no copy is kept.
  synced_with("x", "ada@example.com", "r1");
  run("CREATE TEMP TRIGGER no_new_key BEFORE INSERT ON sync_state WHEN NEW.key = 'dek_id' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto r = reset_sync_tables(conn, "y", "dek-y", "bob@example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().root(), "disk full");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(rows(), "r1:body of r1:11");
  EXPECT_EQ(state(), "account=x,cursor=120,dek_id=dek-x,email=ada@example.com,stamp_device=dev-x");
  EXPECT_EQ(kept(), "");
}

}  // namespace
}  // namespace morvel::db
