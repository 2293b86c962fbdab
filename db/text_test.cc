/*
 * Tests for the word helpers (joining, trimming, counting and lower-casing Unicode text), for
 * fts_match_query, and for the text, walk-generation, query-history and saved-search functions.
 * The database tests run through the IndexTest fixture, which supplies `conn`, add_folder,
 * add_photo and count. The History cases show that type-ahead steps collapse into one entry, that
 * the same query is matched ignoring case, and that saved-search names are limited by characters,
 * not bytes.
 */
#include "db/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/content_fixture.h"
#include "db/history.h"
#include "db/names.h"

namespace morvel::db {
namespace {

using ::testing::ElementsAre;
using testing::IndexTest;

// When the retirements below happen; their photos carry nothing to hold.
constexpr int64_t kRetiredAt = 1'700'000'000;

// White space includes Unicode spaces and separators such as U+00A0, U+3000 and U+2028, but not
// the zero-width space. char_count counts code points, so the two-byte é counts once and the
// four-byte emoji counts once.
TEST(Names, WordsJoinAtUnicodeWhiteSpaceAndCountCharacters) {
  struct Case {
    std::string in, joined;
  };
  for (const Case& c : std::vector<Case>{
           {"  sunset   beach ", "sunset beach"},
           {"\t\n\r", ""},
           // no-break space, ideographic space, line separator between words
           {"a\u00A0b\u3000c\u2028d", "a b c d"},
           {"\u2003 Caf\u00E9 \u205F", "Caf\u00E9"},
           // zero-width space is not white space
           {"a\u200Bb", "a\u200Bb"},
       })
    EXPECT_EQ(join_words(c.in), c.joined) << c.in;
  EXPECT_EQ(char_count("\u00E9\u00E9"), 2u);
  EXPECT_EQ(char_count("\U0001F600"), 1u);
  EXPECT_EQ(trim_white("\u3000 sea  view \u00A0"), "sea  view");
}

// Full lower-casing can change the length: U+0130 becomes two code points. Σ at the end of a word
// becomes the final sigma ς, not σ.
TEST(Names, LowerCaseIsFullUnicode) {
  EXPECT_EQ(lower_case("BEACH"), "beach");
  EXPECT_EQ(lower_case("\u00C9T\u00C9"), "\u00E9t\u00E9");   // ÉTÉ
  EXPECT_EQ(lower_case("\u0130"), "i\u0307");                 // İ becomes two code points
  EXPECT_EQ(lower_case("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
  EXPECT_EQ(lower_case("\u0414\u041E\u041C"), "\u0434\u043E\u043C");
}

// Terms made only of quotes vanish, and a group left empty is dropped. So {{"\""}} and {{}} both
// give "", and {{"\"\"",""},{"x"}} gives just "x". Operator words end up inside quotes and match
// as plain text.
TEST(FtsMatchQuery, QuotesEveryTermAndJoinsGroups) {
  struct Case {
    TermGroups groups;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"colour", "color"}, {"menu"}}, R"q(("colour" OR "color") AND "menu")q"},
           {{{"a"}, {"b", "c"}}, R"q("a" AND ("b" OR "c"))q"},
           {{{"\""}}, ""},
           {{}, ""},
           {{{"\"\"", ""}, {"x"}}, R"q("x")q"},
           {{{"me\"nu"}}, R"q("menu")q"},
           // operators and syntax in the person's words stay plain words
           {{{"cats OR dogs"}, {"NOT"}, {"a*"}, {"NEAR(x y)"}}, R"q("cats OR dogs" AND "NOT" AND "a*" AND "NEAR(x y)")q"},
           {{{"sea view", "\"seaview\""}}, R"q(("sea view" OR "seaview"))q"},
       })
    EXPECT_EQ(fts_match_query(c.groups), c.want);
}

// The tests below show that photo_text_fts and photo_text_vocab follow every insert and delete on
// photo_text.
class TextIndex : public IndexTest {
 protected:
  void add_text(int64_t photo, const std::string& text) {
    ASSERT_TRUE(conn.execute("INSERT INTO photo_text (photo_id, text, lines, confidence) VALUES (?1, ?2, 1, 0.9)",
                             std::vector<SqlValue>{photo, text}));
  }
  // The number of indexed texts matching the query built from `groups`.
  int64_t matches(const TermGroups& groups) {
    return count("SELECT count(*) FROM photo_text_fts WHERE photo_text_fts MATCH ?1",
                 {fts_match_query(groups)});
  }
};

// Matching ignores case ("Menu"). The quoted "OR" finds the literal word. The stripped quote in
// "\"special" leaves "special". A spaced term is a phrase: "lunch menu" matches across the
// newline, but "menu lunch" is in the wrong order. "menu" AND "chart" sit in different photos, so
// that query matches nothing.
TEST_F(TextIndex, MatchTextFindsWordsTypedWithOperatorsAndQuotes) {
  int64_t folder = add_folder("/lib");
  add_text(add_photo(folder, "/lib/1.jpg"), "Lunch menu\nOR cats \"special\"");
  add_text(add_photo(folder, "/lib/2.jpg"), "colour chart");
  EXPECT_EQ(matches({{"colour", "color"}}), 1);
  EXPECT_EQ(matches({{"Menu"}, {"OR"}}), 1);
  EXPECT_EQ(matches({{"\"special"}}), 1);
  EXPECT_EQ(matches({{"lunch menu"}}), 1);  // a phrase
  EXPECT_EQ(matches({{"menu lunch"}}), 0);
  EXPECT_EQ(matches({{"menu"}, {"chart"}}), 0);
}

// `doc` counts photos, so "beach" and "Beach" from two photos give 2. The range keeps "apple", "c"
// and "cat" out.
TEST_F(TextIndex, VocabularyPrefixStopsBeforeTheNextLetter) {
  int64_t folder = add_folder("/lib");
  add_text(add_photo(folder, "/lib/1.jpg"), "apple b bat Beach");
  add_text(add_photo(folder, "/lib/2.jpg"), "beach bzzz c cat \u00E9t\u00E9");
  auto b = vocabulary_with_prefix(conn, U'b');
  ASSERT_TRUE(b) << b.error().text();
  std::vector<std::pair<std::string, int64_t>> got;
  for (auto& e : *b) got.emplace_back(e.term, e.doc);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, int64_t>{"b", 1}, std::pair<std::string, int64_t>{"bat", 1},
                               std::pair<std::string, int64_t>{"beach", 2},
                               std::pair<std::string, int64_t>{"bzzz", 1}));
  // Diacritics are removed from the terms, so été sits under e.
  auto e = vocabulary_with_prefix(conn, U'e');
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ((*e)[0].term, "ete");
  // The last scalar takes the fallback upper bound and finds no terms.
  auto last = vocabulary_with_prefix(conn, U'\U0010FFFF');
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
}

// Deleting the text also removes its words from the full-text table and the vocabulary.
TEST_F(TextIndex, ReadAndDeleteTextKeepsTheFullTextIndexInStep) {
  int64_t folder = add_folder("/lib");
  int64_t photo = add_photo(folder, "/lib/1.jpg");
  add_text(photo, "harbour\nferry");
  EXPECT_EQ(read_photo_text(conn, photo)->value(), "harbour\nferry");
  EXPECT_FALSE(read_photo_text(conn, photo + 1)->has_value());
  ASSERT_TRUE(delete_photo_text(conn, photo));
  EXPECT_FALSE(read_photo_text(conn, photo)->has_value());
  EXPECT_EQ(matches({{"ferry"}}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM photo_text_vocab"), 0);
}

// The nested folder's own counter 2 is ignored: it gets the library's 7 + 1. Once 8 is stored for
// it, the largest counter is 8, so the outer folder's next walk claims 9.
TEST_F(TextIndex, WalkGenerationIsOneMoreThanTheLibrarysLargestCounter) {
  int64_t folder = add_folder("/lib", 7);
  EXPECT_EQ(*folder_walk_gen(conn, folder), 8);
  int64_t nested = add_folder("/lib/sub", 2);
  EXPECT_EQ(*folder_walk_gen(conn, nested), 8);
  ASSERT_TRUE(store_walk_gen(conn, nested, 8));
  EXPECT_EQ(*folder_walk_gen(conn, folder), 9);
  auto missing = folder_walk_gen(conn, nested + 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Query returned no rows");
}

// old.jpg (stamp 2 < 3) is retired and seen.jpg (stamp 3) stays. moved-in.jpg stays despite its /a
// path, because it belongs to the other folder.
TEST_F(TextIndex, RetireUnwalkedPhotosTakesTheFoldersOlderStampsOnly) {
  int64_t folder = add_folder("/a");
  int64_t other = add_folder("/b");
  add_photo(folder, "/a/old.jpg", std::nullopt, 2);
  add_photo(folder, "/a/seen.jpg", std::nullopt, 3);
  add_photo(other, "/a/moved-in.jpg", std::nullopt, 1);
  auto n = retire_unwalked_photos(conn, folder, 3, kRetiredAt);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE path = '/a/old.jpg'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 2);
}

TEST_F(TextIndex, RetireUnseenPhotosStaysInsideThePathAndSparesSeenOnes) {
  int64_t folder = add_folder("/a");
  int64_t other = add_folder("/z");
  struct Photo {
    std::string path;
    int64_t last_walk;
    bool retired;
  };
  std::vector<Photo> photos = {
      {"/a/b", 1, true},            // the path itself
      {"/a/b/x.jpg", 1, true},      // below it
      {"/a/b/c/d/y.jpg", 2, true},  // deep below it
      {"/a/b/seen.jpg", 3, false},  // stamped by this walk
      {"/a/b/later.jpg", 4, false},
      {"/a/bc/x.jpg", 1, false},    // sibling sharing the prefix
      {"/a/b-2/x.jpg", 1, false},
      {"/a/b.jpg", 1, false},
      {"/a/x.jpg", 1, false},
  };
  std::vector<int64_t> ids;
  for (auto& p : photos) ids.push_back(add_photo(folder, p.path, std::nullopt, p.last_walk));
  int64_t elsewhere = add_photo(other, "/a/b/elsewhere.jpg", std::nullopt, 0);  // another folder's row
  add_text(ids[1], "gone with its photo");

  auto n = retire_unseen_photos(conn, folder, "/a/b", 3, kRetiredAt);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  for (size_t i = 0; i < photos.size(); ++i)
    EXPECT_EQ(count("SELECT count(*) FROM photo WHERE id = ?1", {ids[i]}), photos[i].retired ? 0 : 1)
        << photos[i].path;
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE id = ?1", {elsewhere}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM photo_text"), 0);
  EXPECT_EQ(matches({{"gone"}}), 0);
}

// The path holds byte 0xE9, which is not valid UTF-8. Only the stored path with U+FFFD in that
// place is retired; /a/caf/x.jpg stays.
TEST_F(TextIndex, RetireUnseenPhotosTakesPathsThatAreNotUtf8) {
  int64_t folder = add_folder("/a");
  add_photo(folder, "/a/caf\uFFFD/x.jpg", std::nullopt, 0);
  add_photo(folder, "/a/caf/x.jpg", std::nullopt, 0);
  auto n = retire_unseen_photos(conn, folder, std::filesystem::path("/a/caf\xE9"), 1, kRetiredAt);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE path = '/a/caf/x.jpg'"), 1);
}

// ---- query history ----

class History : public IndexTest {
 protected:
  void remember(const std::string& q, int64_t t) {
    auto r = remember_query(conn, q, t);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Up to 1000 remembered queries, newest first.
  std::vector<std::string> queries() {
    std::vector<std::string> out;
    auto recent = recent_queries(conn, 1000).value();
    for (auto& e : recent) out.push_back(e.query);
    return out;
  }
};

// A query that extends the previous one, ignoring case, within 60 seconds (inclusive) replaces it.
// A gap of 120 seconds, a shorter query or an unrelated one keeps both. Stored queries are
// word-joined, and a blank query is not remembered.
TEST_F(History, TypeAheadStepsCollapseIntoTheLastForm) {
  const int64_t t0 = 36000;  // 10:00:00
  struct Step {
    std::string query;
    int64_t at;
  };
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> want;  // newest first
  };
  for (const Case& c : std::vector<Case>{
           {{{"bea", t0}, {"beac", t0 + 20}, {"beach", t0 + 30}}, {"beach"}},
           {{{"bea", t0}, {"beach", t0 + 120}}, {"beach", "bea"}},
           {{{"Bea", t0}, {"beach", t0 + 30}}, {"beach"}},
           {{{"bea", t0}, {"beach", t0 + 60}}, {"beach"}},  // exactly a minute still counts
           {{{"beach", t0}, {"bea", t0 + 5}}, {"bea", "beach"}},  // a longer query is no type-ahead step
           {{{"sea", t0}, {"beach", t0 + 5}}, {"beach", "sea"}},
           {{{"  sunset   beach  ", t0}}, {"sunset beach"}},
           {{{" \t ", t0}}, {}},
       }) {
    // Each case starts from an empty history.
    ASSERT_TRUE(clear_query_history(conn));
    for (auto& s : c.steps) remember(s.query, s.at);
    EXPECT_EQ(queries(), c.want) << c.steps.back().query;
  }
}

// "Beach" matches "beach": one row, uses 2, with the newer spelling and time. Two queries in the
// same second still rank the later one first.
TEST_F(History, SameQueryAgainCountsUsesAndTakesTheNewSpelling) {
  remember("beach", 100);
  remember("sunset", 101);
  remember("Beach", 500);
  EXPECT_EQ(count("SELECT count(*) FROM query_history"), 2);
  EXPECT_EQ(count("SELECT uses FROM query_history WHERE query = 'beach'"), 2);
  auto recent = recent_queries(conn, 10).value();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].query, "Beach");
  EXPECT_EQ(recent[0].used_at, 500);
  // Within one second the order still follows use.
  remember("harbour", 600);
  remember("ferry", 600);
  EXPECT_THAT(queries(), ElementsAre("ferry", "harbour", "Beach", "sunset"));
  EXPECT_EQ(recent_queries(conn, 1)->size(), 1u);
}

// The 101st query pushes out "query 0". Forgetting ignores case, and forgetting the dropped query
// finds nothing. Clearing reports the 99 that remain.
TEST_F(History, KeepsTheNewest100AndForgetsIgnoringCase) {
  for (int i = 0; i < 101; ++i) remember("query " + std::to_string(i), 1000 + i * 100);
  auto all = queries();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front(), "query 100");
  EXPECT_EQ(all.back(), "query 1");
  EXPECT_EQ(*forget_query(conn, "QUERY 50"), 1);
  EXPECT_EQ(*forget_query(conn, "query 0"), 0);
  EXPECT_EQ(*clear_query_history(conn), 99);
  EXPECT_TRUE(queries().empty());
}

// "boom" extends "boo" within 10 seconds, so the delete of "boo" runs before the insert that the
// trigger refuses. "boo" still being there shows both steps were rolled back together, and no
// transaction is left open.
TEST_F(History, RememberingIsAllOrNothing) {
  remember("boo", 100);
  // The insert of the new query fails after the type-ahead delete ran.
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON query_history WHEN new.query = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = remember_query(conn, "boom", 110);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_THAT(queries(), ElementsAre("boo"));
  EXPECT_FALSE(conn.in_transaction());
}

// ---- saved searches ----

TEST_F(History, SavedSearchNamesAreLimitedTo80Characters) {
  struct Case {
    std::string name;
    bool ok;
  };
  // 80 é is 160 bytes but 80 characters, so it is accepted. Surrounding white space is trimmed
  // before counting. Three distinct names are saved.
  std::string e_acute = "\u00E9";
  std::string accented80, accented81;
  for (int i = 0; i < 80; ++i) accented80 += e_acute;
  accented81 = accented80 + e_acute;
  for (const Case& c : std::vector<Case>{{std::string(80, 'n'), true},
                                         {std::string(81, 'n'), false},
                                         {accented80, true},
                                         {accented81, false},
                                         {"  " + std::string(80, 'w') + "  ", true}}) {
    auto r = save_search(conn, c.name, "beach", "{}", 1);
    EXPECT_EQ(r.has_value(), c.ok) << c.name.size();
    if (!c.ok) EXPECT_EQ(r.error().text(), "a saved search's name is at most 80 characters");
  }
  EXPECT_EQ(count("SELECT count(*) FROM saved_search"), 3);
}

TEST_F(History, SavedSearchRefusesNoNameAndEmptySearches) {
  struct Case {
    std::string name, query, filter;
    std::string error;  // empty: saved
  };
  // A name of only Unicode white space is refused. A search is empty when the query is blank and
  // the filter, trimmed, is blank or "{}". An empty filter with a query is stored as "{}", and
  // listing orders y before z.
  for (const Case& c : std::vector<Case>{
           {" \u00A0", "beach", "{}", "a saved search needs a name"},
           {"x", "", "{}", "there is nothing to save in an empty search"},
           {"x", "  ", "", "there is nothing to save in an empty search"},
           {"x", "", " {} ", "there is nothing to save in an empty search"},
           {"x", "", "\t", "there is nothing to save in an empty search"},
           {"y", "", "{\"hasText\":true}", ""},
           {"z", "beach", "", ""},
       }) {
    auto r = save_search(conn, c.name, c.query, c.filter, 5);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(r.error().causes().empty());
    }
  }
  auto all = list_saved_searches(conn).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].filter, "{\"hasText\":true}");
  EXPECT_EQ(all[1].filter, "{}");
}

TEST_F(History, SavedSearchReplacesByNameIgnoringCase) {
  // save_search answers the stored, word-joined name. Saving "SUMMER trips" replaces "summer
  // trips" ignoring case and takes the new spelling, query, "{}" for an empty filter, and the new
  // time. The listing is in name order ignoring case: Alpha, beta, SUMMER trips.
  EXPECT_EQ(*save_search(conn, "  summer   trips ", "  sea   view ", "{\"a\":1}", 10), "summer trips");
  EXPECT_EQ(*save_search(conn, "beta", "b", "{}", 11), "beta");
  EXPECT_EQ(*save_search(conn, "Alpha", "a", "{}", 12), "Alpha");
  EXPECT_EQ(*save_search(conn, "SUMMER trips", "harbour", "", 20), "SUMMER trips");
  auto all = list_saved_searches(conn).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Alpha");
  EXPECT_EQ(all[1].name, "beta");
  EXPECT_EQ(all[2].name, "SUMMER trips");
  EXPECT_EQ(all[2].query, "harbour");
  EXPECT_EQ(all[2].filter, "{}");
  EXPECT_EQ(all[2].saved_at, 20);
  EXPECT_EQ(*forget_saved_search(conn, "summer TRIPS"), 1);
  EXPECT_EQ(*forget_saved_search(conn, "summer TRIPS"), 0);
  // The name given to forget is taken as it is, not re-joined.
  EXPECT_EQ(*forget_saved_search(conn, " beta"), 0);
}

}  // namespace
}  // namespace morvel::db
