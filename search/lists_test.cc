/*
 * Tests the candidate lists and their fusion against the SearchIndex fixture, which builds a small
 * index one row at a time. Pure-function tests pin fuse_list's reciprocal-rank arithmetic,
 * candidate_cap, query_phrases and term_group. The Lists fixture runs gather_candidates with no
 * tower, so only the text, tag, memory and file-name lists contribute, then orders the fused map
 * by score. It also calls the people, place and colour lists directly. A parameterised suite runs
 * the whole search for each list to check that the folder filter is applied before the list's
 * limit.
 */
#include "search/lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "search/lib.h"
#include "search/search_fixture.h"

namespace morvel::search {
namespace {

using Ids = std::vector<int64_t>;

TEST(FuseList, ReciprocalRankInListOrder) {
  FusionMap map;
  fuse_list(map, Ids{7, 8, 9}, MatchReason::Text, 1.0f);
  // Position 0 scores 1/(0+61) and position 1 scores 1/62, so list order alone sets the scores.
  EXPECT_FLOAT_EQ(map[7].score, 1.0f / 61);
  EXPECT_FLOAT_EQ(map[8].score, 1.0f / 62);
  EXPECT_FLOAT_EQ(map[9].score, 1.0f / 63);

  fuse_list(map, Ids{7}, MatchReason::Content, 1.0f);
  // Photo 7 now has 1/61 from each of three lists, giving 3/61. Text appears once in its reasons,
  // and reasons stay in the order first added.
  fuse_list(map, Ids{7}, MatchReason::Text, 1.0f);  // a reason counts once, its score each time
  EXPECT_FLOAT_EQ(map[7].score, 3.0f / 61);
  EXPECT_EQ(map[7].reasons, (MatchReasons{MatchReason::Text, MatchReason::Content}));

  // A duplicate id scores at each of its positions, 0.45/61 + 0.45/62. The expected value is
  // written as float arithmetic because it is compared exactly. The map then holds 7, 8, 9 and 5.
  fuse_list(map, Ids{5, 5}, MatchReason::Tag, 0.45f);
  EXPECT_EQ(map[5].score, 0.45f / (0.0f + 60.0f + 1.0f) + 0.45f / (1.0f + 60.0f + 1.0f));
  EXPECT_EQ(map.size(), 4u);
}

// The cap is at least 120 for a small request, follows the larger argument (300 for 100 and 200),
// and stays at UINT64_MAX rather than wrapping.
TEST(CandidateCap, IsWanted) {
  EXPECT_EQ(candidate_cap(0, 10), 120u);
  EXPECT_EQ(candidate_cap(100, 200), 300u);
  EXPECT_EQ(candidate_cap(UINT64_MAX, 10), UINT64_MAX);
}

// Four words give nine phrases, and no words give none.
TEST(QueryPhrases, RunsOfUpToThreeWords) {
  const std::vector<std::string> words{"a", "b", "c", "d"};
  EXPECT_EQ(query_phrases(words),
            (std::vector<std::string>{"a", "a b", "a b c", "b", "b c", "b c d", "c", "c d", "d"}));
  EXPECT_TRUE(query_phrases({}).empty());
}

// Lowering reaches beyond ASCII ('ÉTÉ' becomes 'été'), and a word with no other spelling yields a
// group of one.
TEST(TermGroup, LowerCasedWithItsVariant) {
  EXPECT_EQ(term_group("Colours"), (TermGroup{"colours", "colors"}));
  EXPECT_EQ(term_group("ÉTÉ"), (TermGroup{"été"}));
}

class Lists : public SearchIndex {
 protected:
  // One term group per split word, the raw text for the content list, no tower (so no content
  // list), and wanted 120.
  FusionMap gather(const std::string& words, const db::PhotoFilter& filter = {}, float w = 1.0f) {
    CandidateQuery q;
    for (const std::string& word : split_words(words)) q.groups.push_back(term_group(word));
    q.text = words;
    FusionMap map;
    auto done = gather_candidates(conn, nullptr, q, filter, 120, map, w);
    EXPECT_TRUE(done) << done.error().text();
    return map;
  }
  // The fused map's iteration order is unspecified, so hits are sorted by score descending, and
  // equal scores by lower id, to make the expected order deterministic.
  static Ids ranked(const FusionMap& map) {
    std::vector<std::pair<int64_t, float>> hits;
    for (const auto& [id, f] : map) hits.emplace_back(id, f.score);
    std::sort(hits.begin(), hits.end(),
              [](auto& a, auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    Ids ids;
    for (auto& h : hits) ids.push_back(h.first);
    return ids;
  }
  Ids colours(scan::PackedRgb rgb, bool exact, const db::PhotoFilter& filter = {}) {
    auto ids = colour_candidates(conn, rgb, exact, filter, 120);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : Ids{};
  }
};

// The second argument of photo() sets the date order: photo 1 at 300 is the newest.
TEST_F(Lists, FileNamesByTrigramOrLikeNewestFirst) {
  photo(1, 300);
  name(1, "Seaside.jpg");
  photo(2, 200);
  name(2, "overseas_tv.png");
  photo(3, 100);
  name(3, "xy.jpg");
  photo(4, 50);
  name(4, "say \"cheese\".jpg");

  // 'sea' has three characters, so it goes through the trigram index and matches 'Seaside' and
  // 'overseas' regardless of case. Photo 1 is newest, so it sits at position 0.
  FusionMap sea = gather("sea");
  EXPECT_EQ(ranked(sea), (Ids{1, 2}));
  EXPECT_FLOAT_EQ(sea[1].score, 0.5f / 61);  // half weight
  EXPECT_EQ(sea[1].reasons, (MatchReasons{MatchReason::Name}));
  // Two characters go through the pair index and LIKE, which still finds 'tv' inside
  // 'overseas_tv.png'.
  EXPECT_EQ(ranked(gather("TV")), (Ids{2}));   // two letters: LIKE
  // Taken as a wildcard, '_' would have matched 'xy.jpg'.
  EXPECT_EQ(ranked(gather("x_")), (Ids{}));    // the underscore is no wildcard
  // 's_t' occurs literally in 'overseas_tv', while 'e_s' occurs in no name.
  EXPECT_EQ(ranked(gather("s_t")), (Ids{2}));  // nor in a trigram phrase: it is literal
  EXPECT_EQ(ranked(gather("e_s")), (Ids{}));
  // The text splits into 'y' and '"c'. 'y' alone also matches xy.jpg, but every word must match,
  // and only photo 4 holds '"c'.
  EXPECT_EQ(ranked(gather("y \"c")), (Ids{4}));  // quotes stay inside the phrase
  // 'sea' matches photos 1 and 2, but 'tv' matches only photo 2.
  EXPECT_EQ(ranked(gather("sea tv")), (Ids{2}));
}

TEST_F(Lists, TagsNeedEveryWordSparselyTaggedFirst) {
  photo(1);
  tag(1, "Beach");
  tag(1, "Sunset");
  photo(2);
  tag(2, "beach");
  photo(3);
  tag(3, "Sunset beach");
  photo(4);
  tag(4, "grey sky");

  // Photo 2 lacks 'sunset' and photo 4 lacks both words. Photo 3 carries both words in a single
  // tag and ranks ahead of photo 1, which needs two tags.
  FusionMap map = gather("beach sunset");
  EXPECT_EQ(ranked(map), (Ids{3, 1}));
  EXPECT_EQ(map[3].reasons, (MatchReasons{MatchReason::Tag}));
  EXPECT_EQ(ranked(gather("gray")), (Ids{4}));  // through its variant
  // The percent sign matches no tag.
  EXPECT_EQ(ranked(gather("50%")), (Ids{}));
}

TEST_F(Lists, TextAndMemoryListsAndNonAsciiNames) {
  photo(1, 100);
  text(1, "Harbour lights");
  photo(2, 300);
  photo(3, 200);
  memory(1, "Été à Paris", {2, 3});
  photo(4, 50);
  person(4, "Élodie");
  person(4, "Bob");
  photo(5, 60);
  person(5, "Élodie");

  FusionMap harbor = gather("harbor");  // the text holds the other spelling
  EXPECT_EQ(ranked(harbor), (Ids{1}));
  EXPECT_EQ(harbor[1].reasons, (MatchReasons{MatchReason::Text}));

  // The memory's name matches case-insensitively beyond ASCII. Its members 2 and 3 come out by
  // date, 300 before 200.
  FusionMap summer = gather("été");
  EXPECT_EQ(ranked(summer), (Ids{2, 3}));  // newest first
  EXPECT_EQ(summer[2].reasons, (MatchReasons{MatchReason::Memory}));

  // The phrases are 'ÉLODIE', 'ÉLODIE bob' and 'bob'. Photo 4 shows both named people, so it
  // precedes photo 5, which shows one.
  const std::vector<std::string> words{"ÉLODIE", "bob"};
  auto people = people_candidates(conn, query_phrases(words), db::PhotoFilter{}, 120);
  ASSERT_TRUE(people) << people.error().text();
  EXPECT_EQ(*people, (Ids{4, 5}));  // both named people first
}

TEST_F(Lists, PlacesNarrowestLevelFirst) {
  photo(1);
  place(1, "country", "York");
  photo(2);
  place(2, "town", "New York");
  photo(3);
  place(3, "region", "New");
  photo(4);
  place(4, "city_ascii", "Zurich");

  const std::vector<std::string> words{"new", "york"};
  // The phrases new, new york and york match a town (photo 2), a region (photo 3) and a country
  // (photo 1), and come out in that level order. Zurich is not matched.
  auto ids = place_candidates(conn, query_phrases(words), db::PhotoFilter{}, 120);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (Ids{2, 3, 1}));
  // Duplicate and upper-case phrases still give photo 4 once, found at the city_ascii level.
  const std::vector<std::string> zurich{"ZURICH", "zurich"};
  EXPECT_EQ(*place_candidates(conn, zurich, db::PhotoFilter{}, 120), (Ids{4}));
}

// Photo 4 appears once although it has two rows. Photo 5's bucket 9 is no neighbour of brown, and
// photo 6's coverage of 0.04 falls below what the list keeps.
TEST_F(Lists, ColourBucketsOwnRowsFirst) {
  const scan::PackedRgb kBrown = scan::pack_rgb(139, 69, 19);
  ASSERT_EQ(scan::colour_bucket(scan::srgb_to_oklab(kBrown)), 5);
  ASSERT_EQ(colour_neighbours(5).size(), 2u);
  const int64_t stored = 0x8b4513;  // the same brown, as stored
  photo(1);
  colour(1, stored, 0.10, 5);
  photo(2);
  colour(2, stored, 0.90, 4);
  photo(3);
  colour(3, stored, 0.80, 3);
  photo(4);
  colour(4, stored, 0.20, 5);
  colour(4, stored, 0.95, 4);  // scores higher, but its own-bucket row wins
  photo(5);
  colour(5, stored, 0.90, 9);  // no neighbour of brown
  photo(6);
  colour(6, stored, 0.04, 5);  // too little

  EXPECT_EQ(colours(kBrown, false), (Ids{4, 1, 2, 3}));
  db::PhotoFilter only;
  only.formats = {"png"};
  // A filter that no stored photo passes leaves the list empty.
  EXPECT_EQ(colours(kBrown, false, only), (Ids{}));
}

TEST_F(Lists, FarHexCodesScoreNothingAndGreyMatchesEveryHue) {
  // Green, far from anything stored in its bucket: each photo scores 0, by id.
  for (int64_t id : {3, 1, 2}) {
    photo(id);
    colour(id, 0x000000, 0.1 * static_cast<double>(id), 7);
  }
  // The photos were inserted as 3, 1, 2 with coverage rising with id, so neither insertion order
  // nor coverage could produce 1, 2, 3.
  EXPECT_EQ(colours(scan::pack_rgb(0, 255, 0), true), (Ids{1, 2, 3}));
  // Not exact, the hue still ranks: the same colour ranks 3 first by coverage.
  for (int64_t id : {4, 5}) photo(id);
  colour(4, 0xff0000, 0.4, 1);
  colour(5, 0x808080, 0.3, 1);
  EXPECT_EQ(colours(scan::pack_rgb(128, 128, 128), false), (Ids{4, 5}));
}

// Each list finds 150 photos; the filter passes only some of them.
struct FilterCase {
  const char* list;
  std::function<void(SearchIndex&, int64_t)> give;
  const char* query;
};

// Failure output and test names show each case by its list.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.list; }

class FilterInsideEveryList : public SearchIndex, public ::testing::WithParamInterface<FilterCase> {};

// Photos 1–130 are in folder 1 and come first in every list, and 131–150 are in folder 2. If a
// list were cut at its limit before filtering, folder 2's photos would be lost behind the 130 that
// fail. With folder 1, 130 photos pass and the cap of 120 applies.
TEST_P(FilterInsideEveryList, FindsWhatPassesBehindWhatDoesNot) {
  // The first 130 in every list's order (lower ids, newer photos) fail a
  // filter on folder 2.
  photos(1, 130, 1);
  photos(131, 150, 2);
  // The person list needs the named face group 'Ada', and the memory list needs the 'Holiday'
  // memory before members are added to it.
  if (std::string(GetParam().list) == "person") exec("INSERT INTO face_group (id, name) VALUES (1, 'Ada')");
  if (std::string(GetParam().list) == "memory") memory(1, "Holiday", {});
  for (int64_t id = 1; id <= 150; ++id) GetParam().give(*this, id);

  SearchRequest request;
  request.filter.folder = 2;
  auto few = run_search(conn, nullptr, GetParam().query, request);
  ASSERT_TRUE(few) << few.error().text();
  EXPECT_EQ(few->matched, 20u);
  EXPECT_FALSE(few->capped);
  ASSERT_EQ(few->photos.size(), 10u);
  for (const FoundPhoto& p : few->photos) EXPECT_GT(p.row.id, 130);

  request.filter.folder = 1;
  auto many = run_search(conn, nullptr, GetParam().query, request);
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ(many->matched, 120u);
  EXPECT_TRUE(many->capped);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FilterInsideEveryList,
    ::testing::Values(FilterCase{"text", [](SearchIndex& s, int64_t id) { s.text(id, "harbour"); }, "harbour"},
                      FilterCase{"tag", [](SearchIndex& s, int64_t id) { s.tag(id, "kite"); }, "kite"},
                      FilterCase{"memory", [](SearchIndex& s, int64_t id) { s.in_memory(1, id); }, "holiday"},
                      FilterCase{"name", [](SearchIndex& s, int64_t id) { s.name(id, "zebra" + std::to_string(id)); },
                                 "zebra"},
                      FilterCase{"person",
                                 [](SearchIndex& s, int64_t id) {
                                   s.exec(
                                       "INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, "
                                       "group_id) VALUES (" +
                                       std::to_string(id) + ", 0, 0, 1, 1, 1, x'00', 1, 1)");
                                 },
                                 "ada"},
                      FilterCase{"place", [](SearchIndex& s, int64_t id) { s.place(id, "town", "Lyon"); }, "lyon"},
                      FilterCase{"colour", [](SearchIndex& s, int64_t id) { s.colour(id, 0xff0000, 0.5, 3); }, "red"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.list); });

}  // namespace
}  // namespace morvel::search
