#include "search/lib.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include "core/log.h"
#include "db/lib.h"
#include "search/correction.h"
#include "search/dates.h"
#include "search/search_fixture.h"

namespace morvel::search {
namespace {

using namespace std::chrono;
using Ids = std::vector<int64_t>;

const int64_t k2018 = day_start_secs(2018y / July / 1);
const int64_t k2019 = day_start_secs(2019y / July / 1);
const int64_t k2020 = day_start_secs(2020y / July / 1);

TEST(MergedFilter, TheClientsOwnBoundsAndCountsWin) {
  ParsedQuery q;
  q.captured_from = 10;
  q.captured_to = 20;
  q.months = {6, 7, 8};
  q.people = 0;

  db::PhotoFilter plain = merged_filter({}, q, true);
  EXPECT_EQ(plain.captured_from, 10);
  EXPECT_EQ(plain.captured_to, 20);
  EXPECT_EQ(plain.months, (std::vector<uint32_t>{6, 7, 8}));
  EXPECT_EQ(plain.face_count, 0u);

  db::PhotoFilter own;
  own.captured_to = 5;
  own.months = {1};
  own.face_count = 2;
  db::PhotoFilter kept = merged_filter(own, q, true);
  EXPECT_FALSE(kept.captured_from);  // one bound of its own: none of the text's dates
  EXPECT_EQ(kept.captured_to, 5);
  EXPECT_EQ(kept.months, (std::vector<uint32_t>{1}));
  EXPECT_EQ(kept.face_count, 2u);

  db::PhotoFilter months_only;
  months_only.months = {3};
  EXPECT_EQ(merged_filter(months_only, q, true).months, (std::vector<uint32_t>{3}));
  EXPECT_EQ(merged_filter(months_only, q, true).captured_from, 10);
  // Without faces in the library no people count applies at all.
  EXPECT_FALSE(merged_filter(own, q, false).face_count);
}

class Roads : public SearchIndex {
 protected:
  SearchOutcome search(std::string_view text, SearchRequest request = {}, const TextTower* tower = nullptr) {
    auto out = run_search(conn, tower, text, request);
    EXPECT_TRUE(out) << out.error().text();
    return out ? std::move(*out) : SearchOutcome{};
  }
  static Ids ids(const SearchOutcome& out) {
    Ids v;
    for (const FoundPhoto& p : out.photos) v.push_back(p.row.id);
    return v;
  }
  static db::PhotoFilter memory_filter(int64_t memory) {
    db::PhotoFilter f;
    f.collection = memory;
    return f;
  }
  static SearchRequest page(uint64_t limit, uint64_t offset = 0, db::PhotoFilter filter = {}) {
    SearchRequest r;
    r.filter = std::move(filter);
    r.limit = limit;
    r.offset = offset;
    return r;
  }
};

TEST_F(Roads, WithoutWordsTheFilterIsBrowsedNewestFirstAndCountedExactly) {
  photo(1, k2018);
  photo(2, k2019);
  photo(3, k2019 + 10);
  photo(4, k2020);
  photo(5, -1);  // never read: no capture time

  SearchOutcome all = search("  ");
  EXPECT_EQ(ids(all), (Ids{4, 3, 2, 1, 5}));
  EXPECT_EQ(all.matched, 5u);
  EXPECT_FALSE(all.capped);
  EXPECT_EQ(all.query, ParsedQuery{});

  SearchOutcome year = search("2019");
  EXPECT_EQ(ids(year), (Ids{3, 2}));
  EXPECT_EQ(year.query.year, 2019);
  EXPECT_EQ(year.query.captured_from, day_start_secs(2019y / January / 1));
  for (const FoundPhoto& p : year.photos) {
    EXPECT_TRUE(p.why.empty());
    EXPECT_EQ(p.score, 0.0f);
  }

  db::PhotoFilter range;
  range.captured_from = k2020 - 10;
  range.captured_to = k2020 + 10;
  EXPECT_EQ(ids(search("2019", page(10, 0, range))), (Ids{4}));  // the client's range wins

  SearchOutcome deep = search("", page(2, 1));
  EXPECT_EQ(ids(deep), (Ids{3, 2}));
  EXPECT_EQ(deep.matched, 5u);
  EXPECT_TRUE(search("", page(10, UINT64_MAX)).photos.empty());
  EXPECT_EQ(ids(search("nobody")), (Ids{4, 3, 2, 1, 5}));  // faces not found here: no count applies
}

TEST_F(Roads, AMemoryBrowsesInItsOwnOrder) {
  for (int64_t id = 1; id <= 4; ++id) photo(id, k2019 + id);
  memory(1, "Trip", {3, 1, 2}, "own");
  memory(2, "Old", {3, 1, 2}, "oldest");

  EXPECT_EQ(ids(search("", page(10, 0, memory_filter(1)))), (Ids{3, 1, 2}));
  EXPECT_EQ(ids(search("", page(2, 1, memory_filter(1)))), (Ids{1, 2}));
  EXPECT_EQ(ids(search("", page(10, 0, memory_filter(2)))), (Ids{1, 2, 3}));

  // Photos placed apart on two computers can share a position: their content
  // orders them alike on every computer, not the ids each index gave them.
  exec("UPDATE photo SET hash = X'02' WHERE id = 3");
  exec("UPDATE photo SET hash = X'01' WHERE id = 4");
  exec("INSERT INTO collection_photo (collection_id, photo_id, added_at, position) VALUES (1, 4, 0, 1)");
  EXPECT_EQ(ids(search("", page(10, 0, memory_filter(1)))), (Ids{4, 3, 1, 2}));

  SearchOutcome unknown = search("", page(10, 0, memory_filter(99)));
  EXPECT_TRUE(unknown.photos.empty());
  EXPECT_EQ(unknown.matched, 0u);
}

TEST_F(Roads, WordsFuseEveryListAndPageTheHits) {
  photo(1, k2019);
  text(1, "red boat");
  tag(1, "boat");
  colour(1, 0xff0000, 0.5, 3);
  photo(2, k2019);
  tag(2, "boat");
  tag(2, "sea");
  photo(3, k2018);
  text(3, "boat");
  photo(4, k2019);
  name(4, "boat.jpg");
  person(4, "Boat");
  place(4, "town", "Boat");

  SearchOutcome out = search("boat 2019");
  EXPECT_EQ(out.query.text, "boat");
  EXPECT_EQ(ids(out), (Ids{4, 1, 2}));  // photo 3 is of 2018
  EXPECT_EQ(out.photos[0].why, (std::vector<MatchReason>{MatchReason::Name, MatchReason::Face, MatchReason::Place}));
  EXPECT_FLOAT_EQ(out.photos[0].score, 0.5f / 61 + 1.0f / 61 + 1.0f / 61);
  EXPECT_EQ(out.photos[1].why, (std::vector<MatchReason>{MatchReason::Text, MatchReason::Tag}));
  EXPECT_FLOAT_EQ(out.photos[1].score, 2.0f / 61);
  EXPECT_FLOAT_EQ(out.photos[2].score, 1.0f / 62);
  EXPECT_EQ(out.matched, 3u);
  EXPECT_FALSE(out.capped);

  SearchOutcome red = search("red boat");
  EXPECT_EQ(red.query.colour->word, "red");
  ASSERT_EQ(ids(red), (Ids{4, 1}));  // 'boat' still names the person and the town
  EXPECT_EQ(red.photos[1].why, (std::vector<MatchReason>{MatchReason::Text, MatchReason::Colour}));
  EXPECT_FLOAT_EQ(red.photos[1].score, 1.0f / 61 + 0.6f / 61);

  SearchOutcome past = search("boat", page(10, 50));
  EXPECT_TRUE(past.photos.empty());
  EXPECT_EQ(past.matched, 4u);
}

TEST_F(Roads, CappedOnceAListCouldHaveBeenCut) {
  photos(1, 300, 1);
  exec("INSERT INTO photo_text (photo_id, text, lines, confidence) SELECT id, 'kite', 1, 1 FROM photo");
  SearchOutcome deep = search("kite", page(200, 100));
  EXPECT_EQ(deep.matched, 300u);
  EXPECT_TRUE(deep.capped);
  EXPECT_EQ(deep.photos.size(), 200u);
  exec("DELETE FROM photo WHERE id = 300");
  EXPECT_FALSE(search("kite", page(200, 100)).capped);
}

// Deletes a photo from another connection just as the page's rows are read,
// after every list was fused.
TEST_F(Roads, AHitGoneBeforeThePageIsLeftOutButCounted) {
  for (int64_t id = 1; id <= 3; ++id) {
    photo(id, k2019 + id);
    tag(id, "kite");
  }
  auto other = db::open_index_with_key(path(), nullptr);
  ASSERT_TRUE(other) << other.error().text();
  struct Gone {
    db::Connection* conn;
    std::atomic<bool> done{false};
  } gone{&*other};
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) -> int {
        auto* g = static_cast<Gone*>(ctx);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (!g->done &&
            std::string_view(sql).find("p.mtime_ns FROM photo p WHERE p.id IN (") != std::string_view::npos) {
          g->done = true;
          (void)g->conn->exec("DELETE FROM photo WHERE id = 2");
        }
        return 0;
      },
      &gone);
  SearchOutcome out = search("kite");
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  EXPECT_TRUE(gone.done);
  EXPECT_EQ(ids(out), (Ids{1, 3}));
  EXPECT_EQ(out.photos[1].why, (std::vector<MatchReason>{MatchReason::Tag}));
  EXPECT_FLOAT_EQ(out.photos[1].score, 1.0f / 63);
  EXPECT_EQ(out.matched, 3u);
}

// A vocabulary of a few whole words, as the text model's tokenizer holds them.
TextTower tower_of(std::initializer_list<const char*> words) {
  TokenIds vocabulary{{"<pad>", 0}, {"\u2581ab", 1}};
  for (const char* w : words) vocabulary.emplace(std::string(kWordStart) + w, static_cast<uint32_t>(vocabulary.size()));
  return text_tower_from_vocabulary(std::move(vocabulary));
}

// Without the content list nothing could find a season or month word that a
// date phrase kept, so a text of such words browses its dates.
TEST_F(Roads, DateWordsAloneBrowseTheirDatesWithoutTheContentList) {
  photo(1, day_start_secs(2019y / July / 14));
  photo(2, day_start_secs(2019y / March / 15));
  photo(3, day_start_secs(2021y / March / 10));
  photo(4, day_start_secs(2022y / May / 20));
  photo(5, day_start_secs(2018y / July / 1));
  photo(6, day_start_secs(2022y / January / 10));
  photo(7, day_start_secs(2019y / August / 2));
  const TextTower words_only = tower_of({"summer"});  // spelling only: no content list either
  const std::pair<std::string_view, Ids> cases[] = {
      {"summer 2019", {7, 1}}, {"Summer, 2019!", {7, 1}}, {"march 2021", {3}},
      {"may 2022", {4}},       {"winter", {6}},           {"photos from may 2022", {}},
  };
  for (const auto& [text, want] : cases) {
    for (const TextTower* tower : {static_cast<const TextTower*>(nullptr), &words_only}) {
      SCOPED_TRACE(std::string(text) + (tower ? " with a tower of words" : ""));
      SearchOutcome out = search(text, {}, tower);
      EXPECT_EQ(ids(out), want);
      if (want.empty()) continue;  // 'photos' is a word of its own: the words road, which finds nothing
      EXPECT_EQ(out.matched, want.size());
      EXPECT_FALSE(out.capped);
      for (const FoundPhoto& p : out.photos) EXPECT_TRUE(p.why.empty()) << "browsed, not fused";
      EXPECT_FALSE(out.query.text.empty()) << "the client is still told the word";
    }
  }
  // A word beside the date word keeps the words road, where the date word is
  // not looked for: the date filter holds it.
  text(1, "kite");
  text(5, "kite summer");
  text(7, "summer");
  SearchOutcome kite = search("kite summer 2019");
  EXPECT_EQ(ids(kite), (Ids{1}));
  EXPECT_EQ(kite.photos[0].why, (std::vector<MatchReason>{MatchReason::Text}));
}

// The word lists look for what was typed between the punctuation around a
// word; what is inside a word stays.
TEST_F(Roads, PunctuationAroundAWordIsNotLookedFor) {
  photo(1, day_start_secs(2023y / July / 1));
  tag(1, "beach");
  photo(2, day_start_secs(2022y / July / 1));
  place(2, "city", "Paris");
  photo(3, day_start_secs(2022y / July / 2));
  person(3, "Anna");
  photo(4, day_start_secs(2022y / July / 3));
  tag(4, "O'Neil");
  name(4, "lens-3.5.jpg");
  photo(5, day_start_secs(2022y / July / 4));
  tag(5, "oneil");
  name(5, "lens-35.jpg");
  const std::pair<std::string_view, Ids> cases[] = {
      {"beach,", {1}},  {"Beach, 2023!", {1}}, {"\"beach\"", {1}}, {"paris,", {2}},
      {"(Paris)", {2}}, {"anna!", {3}},        {"o'neil,", {4}},    {"3.5.", {4}},
      {"...", {}},      {"beach \u2014", {1}},
  };
  for (const auto& [text, want] : cases) {
    SearchOutcome out = search(text);
    EXPECT_EQ(ids(out), want) << text;
  }
  EXPECT_EQ(search("Beach, 2023!").query.text, "Beach,") << "the client is told the words as typed";
}

// The longest query a search takes still reaches every list, spelling
// correction included; anything longer is refused, naming the limits, before
// it is parsed (a text of megabytes once held the request loop for minutes).
TEST_F(Roads, AQueryAtTheSizeLimitsReachesEveryListAndALongerOneIsRefused) {
  // 64 words of 1024 bytes: 63 times a word with a spelling variant, and one
  // long word filling the rest.
  std::string query;
  for (size_t i = 0; i + 1 < kMaxQueryWords; ++i) query += "colour ";
  const std::string long_word(kMaxQueryBytes - query.size(), 'q');
  query += long_word;
  ASSERT_EQ(query.size(), kMaxQueryBytes);
  photo(1);
  text(1, "colour " + long_word);
  tag(1, "colour");
  tag(1, long_word);
  memory(1, "colour " + long_word, {1});
  name(1, "colour-" + long_word + ".jpg");
  person(1, "colour");
  place(1, "city", "colour");
  photo(2);
  text(2, "colour");

  const TextTower tower = tower_of({"beach"});
  for (const TextTower* with : {static_cast<const TextTower*>(nullptr), &tower}) {
    SearchOutcome out = search(query, {}, with);
    ASSERT_EQ(ids(out), (Ids{1})) << "with a tower: " << (with != nullptr);
    EXPECT_EQ(out.photos[0].why, (std::vector<MatchReason>{MatchReason::Text, MatchReason::Tag, MatchReason::Memory,
                                                            MatchReason::Name, MatchReason::Face, MatchReason::Place}));
  }

  const std::string limits = ": a search takes at most 64 words and 1024 bytes; shorten it and search again";
  auto words = [](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += i ? " a" : "a";
    return text;
  };
  const std::pair<std::string, std::string> refused[] = {
      {words(kMaxQueryWords + 1), "65 words"},
      {words(999), "1997 bytes"},  // SQLite's own expression depth was reached here
      {words(20000), "39999 bytes"},
      {query + "q", "1025 bytes"},
      {std::string(5 << 20, 'x'), "5242880 bytes"},
      {words(5 << 19), "5242879 bytes"},
  };
  for (const auto& [text, size] : refused) {
    auto out = run_search(conn, &tower, text, {});
    ASSERT_FALSE(out) << size;
    EXPECT_EQ(out.error().text(), "the query is too long (" + size + ")" + limits);
  }
  // The index would read the text only up to a NUL, and a NUL alone as a
  // file-name or memory pattern matches every name.
  for (const std::string text : {std::string(1, '\0'), std::string("colour\0", 7), std::string("a\0b colour", 10)}) {
    auto out = run_search(conn, &tower, text, {});
    ASSERT_FALSE(out) << text.size();
    EXPECT_EQ(out.error().text(), "the query holds a NUL character; remove it and search again");
  }
}

TEST(KnownWords, WholeLowerCaseWordsOfThreeLettersOrMore) {
  TokenIds vocabulary{{"\u2581ab", 0}, {"\u2581Beach", 1},         {"\u2581beach", 2},
                      {"beach", 3},    {"\u2581\u00e9t\u00e9", 4}, {"\u2581be4ch", 5}};
  std::vector<KnownWord> words = known_words_from(vocabulary);
  std::sort(words.begin(), words.end(), [](auto& a, auto& b) { return a.word < b.word; });
  EXPECT_EQ(words, (std::vector<KnownWord>{{"beach", 4}, {"\u00e9t\u00e9", 2}}));
  TextTower tower = text_tower_from_vocabulary(vocabulary);
  EXPECT_EQ(tower.token_id("beach"), 3u);
  EXPECT_FALSE(tower.token_id("sand"));
}

TEST(AlignmentDistance, SwapsCountOneAndFarWordsAreAbandoned) {
  EXPECT_EQ(alignment_distance(U"recieve", U"receive", 1), 1u);
  EXPECT_EQ(alignment_distance(U"recieving", U"receiving", 2), 1u);
  EXPECT_EQ(alignment_distance(U"ca", U"abc", 5), 3u);  // no substring edited twice
  EXPECT_EQ(alignment_distance(U"kitten", U"sitting", 5), 3u);
  EXPECT_EQ(alignment_distance(U"kitten", U"sitting", 1), 2u);
  EXPECT_EQ(alignment_distance(U"", U"abc", 5), 3u);
  EXPECT_EQ(alignment_distance(U"same", U"same", 0), 0u);
}

class Correcting : public Roads {
 protected:
  Correction correct(const TextTower& tower, std::vector<std::string> words) {
    auto c = correct_spelling(conn, tower, words);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : Correction{};
  }
};

TEST_F(Correcting, AnUnknownWordBecomesItsNearestAndIsSearchedAgain) {
  photo(1);
  text(1, "receive the parcel");
  const TextTower tower = tower_of({"beach"});

  SearchOutcome out = search("recieve", {}, &tower);
  ASSERT_EQ(ids(out), (Ids{1}));
  EXPECT_EQ(out.photos[0].why, (std::vector<MatchReason>{MatchReason::Text}));
  EXPECT_FLOAT_EQ(out.photos[0].score, 0.45f / 61);
  EXPECT_EQ(out.query.text, "recieve");
  EXPECT_TRUE(search("recieve").photos.empty());  // no tower, no correction

  EXPECT_EQ(correct(tower, {"recievign"}).words, (std::vector<std::string>{"recievign"}));
  photo(2);
  text(2, "receiving");
  EXPECT_EQ(correct(tower, {"recievign"}).words, (std::vector<std::string>{"receiving"}));  // two edits from 8 letters
  EXPECT_EQ(correct(tower, {"erceive"}).words, (std::vector<std::string>{"receive"}));      // swapped start
}

TEST_F(Correcting, TiesGoToTheIndexThenTheMorePhotosThenTheFirstText) {
  photo(1);
  text(1, "bates bakes");
  photo(2);
  text(2, "bakes");
  tag(1, "baked");
  photo(3);
  text(3, "cores cones");
  const TextTower tower = tower_of({"bares", "bales", "bazes"});
  EXPECT_EQ(correct(tower, {"baxes"}).words, (std::vector<std::string>{"bakes"}));  // in two photos
  EXPECT_EQ(correct(tower, {"bazed"}).words, (std::vector<std::string>{"baked"}));  // a tag beats a known word
  EXPECT_EQ(correct(tower, {"coxes"}).words, (std::vector<std::string>{"cones"}));  // the text that sorts first
  const TextTower words_only = tower_of({"zebra", "zebru"});
  EXPECT_EQ(correct(words_only, {"zebri"}).words, (std::vector<std::string>{"zebra"}));  // the earlier token
}

TEST_F(Correcting, TagsAtTheSameDistanceGoToTheOneOnMorePhotos) {
  for (int64_t id = 1; id <= 3; ++id) photo(id);
  tag(1, "hiked");
  tag(2, "hikes");
  tag(3, "hikes");
  text(1, "hiker");  // one photo's text: fewer than the tag's two
  tag(1, "mikes");
  text(2, "mikey mikey");
  text(3, "mikey");
  const TextTower tower = tower_of({"beach"});
  EXPECT_EQ(correct(tower, {"hikex"}).words, (std::vector<std::string>{"hikes"}));
  EXPECT_EQ(correct(tower, {"mikex"}).words, (std::vector<std::string>{"mikey"}));  // text in two photos
  EXPECT_EQ(correct(tower, {"hikex", "mikex", "hikez"}).words,
            (std::vector<std::string>{"hikes", "mikey", "hikes"}));  // the tags read once serve every word
}

TEST_F(Correcting, KnownVariantOrIndexedWordsStartNoSecondGather) {
  photo(1);
  text(1, "colour sunset parcel parcels");
  tag(1, "lighthouse");
  memory(1, "\u00c9coles du Nord", {1});
  tag(1, "\u00e9colex");
  const TextTower tower = tower_of({"sunsets"});

  const std::vector<std::string> kept = {"sunsets",      // a whole token of the model
                                         "colours",      // has a variant
                                         "parcels",      // in recognised text
                                         "lighthous",    // inside a tag
                                         "\u00e9coles",  // inside a memory's name, whatever its case
                                         "suns",         // too short
                                         "parce1",       // a digit
                                         "parcel!"};     // punctuation
  Correction c = correct(tower, kept);
  EXPECT_EQ(c.words, kept);
  EXPECT_FALSE(c.changed);

  int corrected = 0;
  watch_log([&](LogLevel, std::string_view target, std::string_view message, const std::vector<LogField>&) {
    if (target == "morvel_search" && message == "also searching a corrected spelling") ++corrected;
  });
  search("sunsets colours parcels \u00c9coles", {}, &tower);
  EXPECT_EQ(corrected, 0);
  search("sunsets parcls", {}, &tower);
  EXPECT_EQ(corrected, 1);
  watch_log(nullptr);
}

}  // namespace
}  // namespace morvel::search
