/*
 * Drives the keep methods through a RequestLoop, which calls methods by name with JSON params,
 * runs raw SQL to seed rows, counts rows, and reports sync changes. The tests call sync_changes
 * once to clear the count before measuring. They check the caps on history and tag lists, and how
 * history, saved searches, tags and memories echo their inputs after normalising them. They also
 * check that queries are held to the search's limits and that order and position words are
 * validated. A memory whose photos fail to insert must leave nothing behind and nothing for sync.
 */
#include <gtest/gtest.h>

#include "agent/testing/request_loop.h"

namespace morvel::agent {
namespace {

using proto::Json;
using testing::RequestLoop;

void add_photos(RequestLoop& loop, int n) {
  loop.exec("INSERT OR IGNORE INTO folder (id, path, added_at) VALUES (1, '/f1', 0)");
  loop.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
            ") INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, first_seen_at) "
            "SELECT i, 1, '/f/p' || i || '.jpg', 'p' || i || '.jpg', 'jpg', 1, 0, i, 0 FROM n");
}

TEST(KeepMethods, HistoryAndTagListsAreCapped) {
  RequestLoop loop;
  // Seeds 150 history rows; query "qi" is used at time i, so the newest entry is q150.
  loop.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
            "INSERT INTO query_history (query, used_at, seq) SELECT 'q' || i, i, i FROM n");
  // A limit of 1000 is asked for and 100 come back, the history cap.
  EXPECT_EQ(loop.call("history", Json{{"limit", 1000}}).size(), 100u);
  // With no limit given, eight entries come back.
  EXPECT_EQ(loop.call("history").size(), 8u);
  Json three = loop.call("history", Json{{"limit", 3}});
  ASSERT_EQ(three.size(), 3u);
  // Newest first: the entry used at 150 leads.
  EXPECT_EQ(three[0], (Json{{"query", "q150"}, {"usedAt", 150}}));

  add_photos(loop, 1);
  // Seeds 1100 tags, all on photo 1, so the list can exceed the 1000 cap.
  loop.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
            "INSERT INTO tag (id, name, fold) SELECT i, 'T' || i, 't' || i FROM n");
  loop.exec("INSERT INTO photo_tag (photo_id, tag_id, source) SELECT 1, id, 0 FROM tag");
  EXPECT_EQ(loop.call("tags", Json{{"limit", 5000}}).size(), 1000u);
  // A call with no params returns 200 tags, while an empty params object returns 8, so the two
  // forms get different defaults.
  EXPECT_EQ(loop.call("tags").size(), 200u);
  EXPECT_EQ(loop.call("tags", Json::object()).size(), 8u);
  // UINT64_MAX is clamped to 1000 before the signed cast, so it never turns into a negative limit.
  EXPECT_EQ(loop.call("tags", Json{{"limit", UINT64_MAX}}).size(), 1000u);
}

TEST(KeepMethods, HistoryWritesAndTheirReplies) {
  RequestLoop loop;
  EXPECT_EQ(loop.call("rememberQuery", Json{{"query", "red  car"}}), (Json{{"remembered", true}}));
  EXPECT_EQ(loop.call("rememberQuery", Json{{"query", "dog"}}), (Json{{"remembered", true}}));
  // "RED CAR" forgets the remembered "red  car", so forgetting ignores case and repeated spaces.
  EXPECT_EQ(loop.call("forgetQuery", Json{{"query", "RED CAR"}}), (Json{{"forgotten", 1}}));
  // Only "dog" is left, so one entry is cleared.
  EXPECT_EQ(loop.call("clearHistory"), (Json{{"cleared", 1}}));
  EXPECT_EQ(loop.call("history"), Json::array());
  // One sync change for each of the four writes above.
  EXPECT_EQ(loop.sync_changes(), 4);
}

TEST(KeepMethods, SavedSearchFiltersAreObjects) {
  RequestLoop loop;
  // The name is trimmed and its inner spaces collapsed; the null filter is stored as "{}", as the
  // count on the next line confirms.
  EXPECT_EQ(loop.call("saveSearch", Json{{"name", " Red  cars "}, {"query", "red car"}, {"filter", nullptr}}),
            (Json{{"name", "Red cars"}}));
  EXPECT_EQ(loop.count("SELECT count(*) FROM saved_search WHERE filter = '{}'"), 1);
  loop.call("saveSearch", Json{{"name", "Blue"}, {"query", ""}, {"filter", {{"colour", "blue"}}}});
  // An array filter is accepted and also stored as "{}".
  EXPECT_EQ(loop.call("saveSearch", Json{{"name", "Odd"}, {"query", "x"}, {"filter", Json::array({1})}}),
            (Json{{"name", "Odd"}}));
  // Rows inserted directly bypass saveSearch's filter normalising, so the stored text here is not
  // valid JSON.
  loop.exec("INSERT INTO saved_search (name, query, filter, saved_at) VALUES ('broken', 'x', 'not json', 5)");
  // A stored text that reads as JSON is handed back as it reads, whatever
  // its kind (another computer may have synced it).
  loop.exec("INSERT INTO saved_search (name, query, filter, saved_at) VALUES ('listed', 'x', '[1,2.5]', 6)");

  Json saved = loop.call("savedSearches");
  // The order seen is Blue, broken, listed, then the two saved with {} filters, which fits names
  // sorted without regard to case.
  ASSERT_EQ(saved.size(), 5u) << saved;
  EXPECT_EQ(saved[0]["name"], "Blue");
  EXPECT_EQ(saved[0]["filter"], (Json{{"colour", "blue"}}));
  EXPECT_EQ(saved[1], (Json{{"filter", Json::object()}, {"name", "broken"}, {"query", "x"}, {"savedAt", 5}}));
  EXPECT_EQ(saved[2]["name"], "listed");
  // The filter is compared as text, so the 2.5 is checked to come back as written.
  EXPECT_EQ(proto::json_text(saved[2]["filter"]), "[1,2.5]");
  EXPECT_EQ(saved[3]["filter"], Json::object());
  EXPECT_EQ(saved[4]["filter"], Json::object());

  // Forgetting "red cars" removes the search saved as "Red cars".
  EXPECT_EQ(loop.call("forgetSavedSearch", Json{{"name", "red cars"}}), (Json{{"forgotten", 1}}));
  // A name that is blank once trimmed is refused.
  EXPECT_EQ(RequestLoop::error_of(loop.call("saveSearch", Json{{"name", "  "}, {"query", "x"}, {"filter", nullptr}})),
            "a saved search needs a name");

  // Held to the search's own limits: a saved or remembered query every later
  // search would refuse is refused now, in the search's words; one at the
  // limits is kept.
  std::string words64, words65;
  // Builds 64 words, each followed by a space: exactly the word limit; words65 adds one more word.
  for (int i = 0; i < 64; ++i) words64 += "w" + std::to_string(i) + " ";
  words65 = words64 + "more";
  const std::string limits = ": a search takes at most 64 words and 1024 bytes; shorten it and search again";
  // Each query goes through both saveSearch and rememberQuery and must get the same error; an
  // empty expected error means it is accepted. The NUL case is built with an explicit length so
  // that the zero byte is part of the string.
  for (const auto& [query, error] : std::vector<std::pair<std::string, std::string>>{
           {words65, "the query is too long (65 words)" + limits},
           {std::string(1025, 'x'), "the query is too long (1025 bytes)" + limits},
           {std::string("beach\0", 6), "the query holds a NUL character; remove it and search again"},
           {words64, ""},
           {std::string(1024, 'x'), ""},
       }) {
    Json answer = loop.call("saveSearch", Json{{"name", "at the limits"}, {"query", query}, {"filter", nullptr}});
    EXPECT_EQ(RequestLoop::error_of(answer), error) << answer;
    answer = loop.call("rememberQuery", Json{{"query", query}});
    EXPECT_EQ(RequestLoop::error_of(answer), error) << "remembered: " << answer;
  }
}

TEST(KeepMethods, Tagging) {
  RequestLoop loop;
  add_photos(loop, 1);
  // The tag name is trimmed and its inner spaces collapsed.
  EXPECT_EQ(loop.call("tagPhoto", Json{{"id", 1}, {"name", "  Sea  side "}}), (Json{{"name", "Sea side"}}));
  // A name of only spaces tags nothing and answers with a null name.
  EXPECT_EQ(loop.call("tagPhoto", Json{{"id", 1}, {"name", "   "}}), (Json{{"name", nullptr}}));
  EXPECT_EQ(loop.call("tags"), (Json{"Sea side"}));
  // 65 characters is one over the 64-character limit.
  EXPECT_EQ(RequestLoop::error_of(loop.call("tagPhoto", Json{{"id", 1}, {"name", std::string(65, 'x')}})),
            "a tag is at most 64 characters");
  // Untagging with "sea side" removes "Sea side", so the match ignores case.
  EXPECT_EQ(loop.call("untagPhoto", Json{{"id", 1}, {"name", "sea side"}}), (Json{{"removed", 1}}));
  EXPECT_EQ(loop.call("tags"), Json::array());
}

TEST(KeepMethods, OrderAndPositionWordsAreChecked) {
  RequestLoop loop;
  add_photos(loop, 3);
  // Makes a memory of photos 1 to 3, then clears the sync count so that only the writes below are
  // counted.
  Json made = loop.call("createCollection", Json{{"name", "Trip"}, {"ids", {1, 2, 3}}});
  int64_t id = made["id"].get<int64_t>();
  loop.sync_changes();

  // "Newest" is refused; the order words are case-sensitive.
  EXPECT_EQ(RequestLoop::error_of(loop.call("setCollectionOrder", Json{{"id", id}, {"order", "Newest"}})),
            "no such order: Newest");
  EXPECT_EQ(loop.call("setCollectionOrder", Json{{"id", id}, {"order", "oldest"}}), (Json{{"order", "oldest"}}));
  // A valid word for a memory that does not exist fails in set_collection_order.
  EXPECT_EQ(RequestLoop::error_of(loop.call("setCollectionOrder", Json{{"id", 99}, {"order", "own"}})),
            "no such memory");

  // "top" is not a position word.
  EXPECT_EQ(RequestLoop::error_of(loop.call("moveInCollection", Json{{"id", id}, {"ids", {3}}, {"to", "top"}})),
            "nowhere called top");
  // The refused move did not switch the memory to its own order.
  EXPECT_EQ(loop.count("SELECT count(*) FROM collection WHERE sort = 'own'"), 0);
  EXPECT_EQ(loop.sync_changes(), 1);  // only the order that was set

  // "start" is accepted; the memory switches to its own order with all three of its photos.
  EXPECT_EQ(loop.call("moveInCollection", Json{{"id", id}, {"ids", {3}}, {"to", "start"}}),
            (Json{{"order", "own"}, {"photos", 3}}));
}

TEST(KeepMethods, MemoriesAndTheirCovers) {
  RequestLoop loop;
  add_photos(loop, 2);
  // Created empty with its name normalised; it is the first memory, so its id is 1.
  EXPECT_EQ(loop.call("createCollection", Json{{"name", "  Empty   one "}, {"ids", Json::array()}}),
            (Json{{"added", 0}, {"id", 1}, {"name", "Empty one"}}));
  EXPECT_EQ(loop.count("SELECT count(*) FROM collection_photo"), 0);
  // The whole creation counts as one sync change.
  EXPECT_EQ(loop.sync_changes(), 1);
  loop.call("createCollection", Json{{"name", "a"}, {"ids", {1, 2}}});
  loop.call("createCollection", Json{{"name", "b"}, {"ids", {2}}});

  // Listed as a, b, Empty one, which fits names sorted without regard to case.
  Json list = loop.call("collections");
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0]["name"], "a");
  // Memory "a" holds photos 1 and 2; its cover is photo 2, the one captured later.
  EXPECT_EQ(list[0]["cover"]["id"], 2);
  EXPECT_EQ(list[0]["photos"], 2);
  EXPECT_EQ(list[0]["order"], "newest");
  EXPECT_EQ(list[1]["cover"]["id"], 2);  // the same cover serves both
  EXPECT_EQ(list[2]["cover"], nullptr);

  // The duplicate 1 is added once and the unknown 99 is skipped, so one photo is added.
  EXPECT_EQ(loop.call("addToCollection", Json{{"id", 1}, {"ids", {1, 1, 99}}}), (Json{{"added", 1}}));
  EXPECT_EQ(loop.call("removeFromCollection", Json{{"id", 1}, {"ids", {1}}}), (Json{{"removed", 1}}));
  EXPECT_EQ(loop.call("renameCollection", Json{{"id", 1}, {"name", " Kept "}}), (Json{{"name", "Kept"}}));
  // "KEPT" clashes with "Kept" regardless of case.
  EXPECT_EQ(RequestLoop::error_of(loop.call("createCollection", Json{{"name", "KEPT"}, {"ids", Json::array()}})),
            "there is already a memory called KEPT");
  EXPECT_EQ(loop.call("forgetCollection", Json{{"id", 1}}), (Json{{"forgotten", 1}}));
}

// When the photos cannot be added, the memory made a moment before is taken
// back: the request fails whole and sync hears of nothing.
TEST(KeepMethods, CreateCollectionThatFailsLeavesNothing) {
  RequestLoop loop;
  add_photos(loop, 1);
  // The trigger makes every insert into collection_photo fail, after the memory row has already
  // been inserted in the same transaction.
  loop.exec("CREATE TRIGGER refuse BEFORE INSERT ON collection_photo BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  loop.sync_changes();

  Json reply = loop.call("createCollection", Json{{"name", "Trip"}, {"ids", {1}}});
  EXPECT_EQ(RequestLoop::error_of(reply), "disk is full") << reply;
  EXPECT_EQ(loop.count("SELECT count(*) FROM collection"), 0);
  // Neither a memory row nor a sync change remains.
  EXPECT_EQ(loop.sync_changes(), 0);

  loop.exec("DROP TRIGGER refuse");
  // Once the trigger is gone, the same name works, so no leftover "Trip" blocks it.
  EXPECT_EQ(loop.call("createCollection", Json{{"name", "Trip"}, {"ids", {1}}})["added"], 1);
}

}  // namespace
}  // namespace morvel::agent
