/*
 * Checks three things: the index's triggers note each change the person makes under the record key
 * and field sync uses, a connection set to note no edits leaves nothing behind, and a note's time
 * follows the hybrid clock. The fixture drives edit_clock_ms() through set_edit_clock with the
 * member `now`. Each step therefore moves `now` and reads back only the notes taken at exactly
 * that millisecond. Two photos share one content hash, so their tags meet under one key.
 */
#include "db/sync_edits.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db/collections.h"
#include "db/content_fixture.h"
#include "db/history.h"
#include "db/rows.h"
#include "db/settings.h"
#include "db/sync.h"
#include "db/tags.h"

namespace morvel::db {
// Its own namespace: the test files of one target are compiled as one unit.
namespace edits_test {
namespace {

// Two distinct content hashes, written into photo rows as hex blob literals. a and copy_of_a share
// the first, and b has the second.
constexpr char kHashA[] = "aa00000000000000000000000000000000000000000000000000000000000001";
constexpr char kHashB[] = "bb00000000000000000000000000000000000000000000000000000000000002";

class SyncEditsTest : public testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // The lambda reads `now` on each call, so later changes to the member move the clock.
    ASSERT_TRUE(set_edit_clock(conn, [this] { return now; }));
    const int64_t folder = add_folder("/lib");
    a = add_photo(folder, "/lib/a.jpg");
    b = add_photo(folder, "/lib/b.jpg");
    copy_of_a = add_photo(folder, "/lib/copy of a.jpg");
    run("UPDATE photo SET hash = X'" + std::string(kHashA) + "' WHERE id IN (" + std::to_string(a) + ", " +
        std::to_string(copy_of_a) + ")");
    run("UPDATE photo SET hash = X'" + std::string(kHashB) + "' WHERE id = " + std::to_string(b));
  }
  void run(const std::string& sql) {
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
  }
  // "key/field" of every note taken at `now`.
  std::set<std::string> noted_now() {
    // Filtering by millis = now keeps only the current step's notes, since each step moves now on
    // by 1000.
    auto stmt = conn.prepare("SELECT key || '/' || field FROM sync_edit WHERE millis = ?1");
    EXPECT_TRUE(stmt);
    stmt->bind(1, now);
    auto rows = collect_rows(*stmt, [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>{};
  }
  // Returns the note for `field` among those of `key`. With no such note, it records a failure and
  // gives {0, 0}.
  EditTime noted(const std::string& key, const std::string& field = "") {
    EditNotes notes(conn);
    auto all = notes.of(key);
    EXPECT_TRUE(all) << all.error().text();
    for (const EditNote& note : all ? *all : std::vector<EditNote>{}) {
      if (note.field == field) return note.at;
    }
    ADD_FAILURE() << "no note of " << key << "/" << field;
    return {};
  }

  int64_t now = 1'700'000'000'000;
  int64_t a = 0, b = 0, copy_of_a = 0;
};

// Reports the error text of a failed result without stopping the test.
template <typename T>
void ok(const Result<T>& done) {
  EXPECT_TRUE(done) << done.error().text();
}

// Each change the person makes to what sync carries is noted under the
// record key the sync pass finds the thing by, with the field it changed
// ("" for the whole thing), and nothing else is.
TEST_F(SyncEditsTest, EachChangeOfThePersonsIsNotedUnderItsRecordKeyAndField) {
  // Tag keys use the folded name, so "Beach" and "beach" both land under ":beach".
  const std::string tag_a = "tag:" + std::string(kHashA) + ":beach";
  const std::string memory = "memory:m-1";
  const std::string in_memory_a = "memory_photo:m-1:" + std::string(kHashA);
  const std::string in_memory_b = "memory_photo:m-1:" + std::string(kHashB);
  int64_t trip = 0;
  struct Step {
    const char* name;
    std::function<void()> change;
    std::set<std::string> noted;
  };
  // The steps run in order and build on each other: the tag taken off is the one put on, and the
  // memory steps act on `trip`. The expected saved-search key folds "Été Dogs" to "Été dogs",
  // lowering only the ASCII letter. Setting a setting to the value it already holds notes nothing.
  const std::vector<Step> steps = {
      {"a tag put on a photo", [&] { ok(tag_photo(conn, a, "Beach")); }, {tag_a + "/"}},
      {"the same tag on a copy of its content", [&] { ok(tag_photo(conn, copy_of_a, "beach")); }, {tag_a + "/"}},
      {"a tag read from the file",
       [&] {
         // A tag row inserted with source 1 is expected to note nothing.
         run("INSERT INTO tag (name, fold) VALUES ('From File', 'from file')");
         run("INSERT INTO photo_tag (photo_id, tag_id, source) SELECT " + std::to_string(b) +
             ", id, 1 FROM tag WHERE fold = 'from file'");
       },
       {}},
      {"a tag taken off", [&] { ok(untag_photo(conn, a, "Beach")); }, {tag_a + "/"}},
      {"a memory made, before it has a sync id",
       [&] {
         // Notes need a sync id. Making and filling the memory before it has one notes nothing,
         // and neither does giving it the id.
         auto made = create_collection(conn, "Trip", 5);
         ok(made);
         trip = made ? *made : 0;
         const int64_t both[] = {a, b};
         ok(add_to_collection(conn, trip, both, 6));
       },
       {}},
      {"the sync id given", [&] { run("UPDATE collection SET sync_id = 'm-1'"); }, {}},
      {"the memory renamed", [&] { ok(rename_collection(conn, trip, "Lyon")); }, {memory + "/name"}},
      {"only its letter case changed", [&] { ok(rename_collection(conn, trip, "LYON")); }, {memory + "/name"}},
      {"its order changed", [&] { ok(set_collection_order(conn, trip, CollectionSort::Oldest)); }, {memory + "/sort"}},
      {"its photos placed in its own order",
       [&] {
         const int64_t order[] = {b, a};
         ok(write_collection_positions(conn, trip, order));
       },
       {in_memory_a + "/pos", in_memory_b + "/pos"}},
      {"a photo taken out of it",
       [&] {
         // Taking b out notes b's placing as a whole. Forgetting the memory afterwards notes the
         // memory and a, the only photo still in it.
         const int64_t one[] = {b};
         ok(remove_from_collection(conn, trip, one));
       },
       {in_memory_b + "/"}},
      {"the memory forgotten", [&] { ok(delete_collection(conn, trip)); }, {memory + "/", in_memory_a + "/"}},
      {"a search saved", [&] { ok(save_search(conn, "Été Dogs", "dogs", "{}", 7)); }, {"saved:Été dogs/"}},
      {"saved again over it",
       [&] { ok(save_search(conn, "Été DOGS", "puppies", "{}", 8)); },
       {"saved:Été dogs/name", "saved:Été dogs/query", "saved:Été dogs/saved_at"}},
      {"the search forgotten", [&] { ok(forget_saved_search(conn, "Été DOGS")); }, {"saved:Été dogs/"}},
      {"a setting set", [&] { ok(set_setting(conn, "appearance.theme", "dark")); }, {"setting:appearance.theme/"}},
      {"changed", [&] { ok(set_setting(conn, "appearance.theme", "light")); }, {"setting:appearance.theme/value"}},
      {"set to what it holds", [&] { ok(set_setting(conn, "appearance.theme", "light")); }, {}},
      {"taken away", [&] { ok(delete_setting(conn, "appearance.theme")); }, {"setting:appearance.theme/"}},
  };
  for (const Step& step : steps) {
    // SCOPED_TRACE names the failing step in any expectation below.
    SCOPED_TRACE(step.name);
    now += 1000;
    step.change();
    EXPECT_EQ(noted_now(), step.noted);
  }
  // The keys are those the sync pass finds the things by.
  now += 1000;
  // A last tag and saved search, checked against the keys local_sync_records gives for saved
  // searches and for records carrying b's hash.
  ok(tag_photo(conn, b, "Sea"));
  ok(save_search(conn, "Été Dogs", "dogs", "{}", 9));
  auto records = local_sync_records(conn);
  ASSERT_TRUE(records);
  std::set<std::string> keys;
  for (const LocalRecord& record : *records) {
    if (record.kind == "saved_search" || record.fields.value("hash", "") == kHashB) keys.insert(record.key + "/");
  }
  EXPECT_EQ(noted_now(), keys);
}

// Sync's own writes are no change of the person's.
TEST_F(SyncEditsTest, AConnectionThatNotesNoEditsLeavesNothing) {
  // Set before any change, so every write below runs under the NULL clock, apply_sync_record's
  // included.
  ASSERT_TRUE(note_no_edits(conn));
  ok(tag_photo(conn, a, "Beach"));
  ok(save_search(conn, "dogs", "dogs", "{}", 7));
  ok(set_setting(conn, "appearance.theme", "dark"));
  auto photos = photo_ids_by_hash(conn);
  ASSERT_TRUE(photos);
  ok(apply_sync_record(conn, "tag", {{"hash", kHashB}, {"fold", "sea"}, {"name", "Sea"}}, false, *photos));
  EXPECT_EQ(count("SELECT count(*) FROM sync_edit"), 0);
  // With nothing noted, the clock stays at its zero start.
  EXPECT_EQ(edit_clock(conn).value(), EditTime{});
}

// A note is the hybrid clock's time: the wall clock then, one step on
// within a millisecond or while the wall clock lags, and past every stamp
// this computer had seen by then.
TEST_F(SyncEditsTest, ANoteIsTheWallClockKeptPastTheLatestStampSeen) {
  const std::string tag = "tag:" + std::string(kHashA) + ":beach";
  // Each change puts the tag on and takes it off at one wall time. That takes two notes, and the
  // untag's is returned.
  auto change = [&](int64_t wall) {
    now = wall;
    ok(tag_photo(conn, a, "Beach"));
    ok(untag_photo(conn, a, "Beach"));
    return noted(tag);
  };
  // The tag takes {5000, 0}, and the untag, one step on within the same millisecond, takes {5000,
  // 1}.
  EXPECT_EQ(change(5'000), (EditTime{5'000, 1}));
  EXPECT_EQ(change(6'000), (EditTime{6'000, 1}));
  // A wall clock of 5500 lags the held 6000, so the tag takes {6000, 2} and the untag {6000, 3}.
  EXPECT_EQ(change(5'500), (EditTime{6'000, 3})) << "the wall clock went back";
  ok(raise_edit_clock(conn, {9'000, 7}));
  // {8000, 9} is earlier than {9000, 7}, so it is ignored.
  ok(raise_edit_clock(conn, {8'000, 9}));
  EXPECT_EQ(edit_clock(conn).value(), (EditTime{9'000, 7}));
  // A wall clock of 7000 lags the raised {9000, 7}, giving {9000, 8} and then {9000, 9}.
  EXPECT_EQ(change(7'000), (EditTime{9'000, 9})) << "past a stamp seen from a clock ahead";
  EXPECT_EQ(change(10'000), (EditTime{10'000, 1}));
  // Notes raise the held clock too, so it now equals the last note.
  EXPECT_EQ(edit_clock(conn).value(), (EditTime{10'000, 1}));
}

}  // namespace
}  // namespace edits_test
}  // namespace morvel::db
