// The tag and place lists read their photos through indexes in the order they
// rank them and stop once they have enough. These tests hold them to the
// plain statements that define that order (every candidate read, then
// sorted), on a library full of ties, photos that match through two tags or
// two place levels, and filters that pass few of the candidates, asking for
// fewer photos than match and for more.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "search/list_sql.h"
#include "search/lists.h"
#include "search/parser.h"
#include "search/search_fixture.h"

namespace morvel::search {
namespace {

using Ids = std::vector<int64_t>;

// The place list as one statement: every photo whose place names a phrase,
// its level from the narrowest column that does. Each {} holds the phrases.
constexpr std::string_view kPlainPlaces =
    "SELECT photo_id FROM (SELECT pl.photo_id, CASE"
    " WHEN pl.district IN ({}) THEN 0"
    " WHEN pl.town IN ({}) OR pl.town_ascii IN ({}) THEN 1"
    " WHEN pl.city IN ({}) OR pl.city_ascii IN ({}) THEN 2"
    " WHEN pl.region IN ({}) THEN 3"
    " ELSE 4 END AS narrow FROM photo_place pl CROSS JOIN photo p ON p.id = pl.photo_id"
    " WHERE (pl.district IN ({}) OR pl.town IN ({}) OR pl.town_ascii IN ({}) OR pl.city IN ({})"
    " OR pl.city_ascii IN ({}) OR pl.region IN ({}) OR pl.country IN ({}))";
constexpr int kPlaceHoles = 13;

class ListOrder : public SearchIndex {
 protected:
  // 240 photos in three folders over three years (a few undated), with tags
  // whose folds contain one another, places whose names recur at several
  // levels and in other cases, and colours.
  void SetUp() override {
    SearchIndex::SetUp();
    std::mt19937 rng(11);
    auto pick = [&](const std::vector<const char*>& from) { return from[rng() % from.size()]; };
    const std::vector<const char*> tags = {"beach", "Beach party", "sunset beach", "sunset", "dog",
                                           "hot dog", "grey", "party"};
    const std::vector<const char*> towns = {"", "New York", "new york", "York", "Paris"};
    const std::vector<const char*> cities = {"", "New York", "York", "Paris"};
    const std::vector<const char*> regions = {"", "New York", "England", "Ile-de-France"};
    const std::vector<const char*> countries = {"", "United States", "York", "France"};
    for (int64_t id = 1; id <= 240; ++id) {
      const int64_t captured = rng() % 10 == 0 ? -1 : k2018 + static_cast<int64_t>(rng() % (3 * 365)) * 86400;
      add_photo(id, "jpg", captured < 0 ? "NULL" : std::to_string(captured), 1 + static_cast<int64_t>(rng() % 3));
      for (uint32_t n = rng() % 5; n > 0; --n) {
        const std::string t = pick(tags);
        exec("INSERT OR IGNORE INTO tag (name, fold) VALUES (" + quoted(t) + ", lower_case(" + quoted(t) + "))");
        exec("INSERT OR IGNORE INTO photo_tag (photo_id, tag_id, source) SELECT " + std::to_string(id) +
             ", id, 0 FROM tag WHERE fold = lower_case(" + quoted(t) + ")");
      }
      if (rng() % 10 < 8) {
        place_column(id, "district", rng() % 8 == 0 ? "York" : "");
        place_column(id, rng() % 2 ? "town" : "town_ascii", pick(towns));
        place_column(id, rng() % 2 ? "city" : "city_ascii", pick(cities));
        place_column(id, "region", pick(regions));
        place_column(id, "country", pick(countries));
      }
      for (int64_t rank = 0, n = 1 + rng() % 3; rank < n; ++rank)
        colour(id, 0x336699, static_cast<double>(rng() % 100) / 100.0, static_cast<int64_t>(rng() % 4));
    }
  }

  void place_column(int64_t id, const std::string& column, const std::string& value) {
    if (!value.empty()) place(id, column, value);
  }

  // The filters the lists are asked with: none, one that passes about a
  // third, a date range, a colour, and months.
  static std::vector<db::PhotoFilter> filters() {
    std::vector<db::PhotoFilter> all(5);
    all[1].folder = 2;
    all[2].captured_from = k2019;
    all[2].captured_to = k2019 + 200 * 86400;
    all[3].colour = 1;
    all[3].colour_coverage = 0.3f;
    all[4].months = {6, 7, 8};
    return all;
  }

  // The tag list's photos in its order: the only list that finds them.
  Ids tag_list(const std::string& words, const db::PhotoFilter& filter, uint64_t wanted) {
    CandidateQuery q;
    for (const std::string& word : split_words(words)) q.groups.push_back(term_group(word));
    FusionMap map;
    auto done = gather_candidates(conn, nullptr, q, filter, wanted, map, 1.0f);
    EXPECT_TRUE(done) << done.error().text();
    std::vector<std::pair<float, int64_t>> by_score;
    for (const auto& [id, fused] : map) {
      EXPECT_EQ(fused.reasons, MatchReasons{MatchReason::Tag}) << id;
      by_score.emplace_back(-fused.score, id);
    }
    std::sort(by_score.begin(), by_score.end());
    Ids ids;
    for (const auto& [score, id] : by_score) ids.push_back(id);
    return ids;
  }

  // Every photo with a tag for each word, counting each photo's tags.
  Ids plain_tag_list(const std::string& words, const db::PhotoFilter& filter, uint64_t wanted) {
    std::string where = "1 = 1";
    std::vector<db::SqlValue> values;
    for (const std::string& word : split_words(words)) {
      const TermGroup g = term_group(word);
      where += " AND p.id IN (SELECT pt.photo_id FROM tag t JOIN photo_tag pt ON pt.tag_id = t.id WHERE 0";
      for (const std::string& term : g) {
        where += " OR t.fold LIKE ? ESCAPE '\\'";
        values.emplace_back("%" + db::escape_like(term) + "%");
      }
      where += ")";
    }
    const db::FilterSql f = candidate_filter(filter);
    return ids_of("SELECT p.id FROM photo p WHERE " + where + f.text +
                      " ORDER BY (SELECT count(*) FROM photo_tag pt WHERE pt.photo_id = p.id), p.id LIMIT ?",
                  values, f.values, wanted);
  }

  Ids plain_place_list(const std::vector<std::string>& phrases, const db::PhotoFilter& filter, uint64_t wanted) {
    std::string sql;
    std::string_view rest = kPlainPlaces;
    for (size_t hole; (hole = rest.find("{}")) != std::string_view::npos; rest.remove_prefix(hole + 2))
      sql += std::string(rest.substr(0, hole)) + sql_placeholders(phrases.size());
    sql += rest;
    std::vector<db::SqlValue> names;
    for (int hole = 0; hole < kPlaceHoles; ++hole)
      for (const std::string& phrase : phrases) names.emplace_back(phrase);
    const db::FilterSql f = candidate_filter(filter);
    return ids_of(sql + f.text + ") ORDER BY narrow, photo_id LIMIT ?", names, f.values, wanted);
  }

  Ids ids_of(const std::string& sql, std::span<const db::SqlValue> own, std::span<const db::SqlValue> filter,
             uint64_t wanted) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().text();
    if (!stmt) return {};
    SqlBinder(*stmt).values(own).values(filter).count(wanted);
    auto ids = read_ids(*stmt);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : Ids{};
  }

  static constexpr int64_t k2018 = 1530403200;  // 2018-07-01
  static constexpr int64_t k2019 = 1561939200;  // 2019-07-01
};

TEST_F(ListOrder, TagsAsTheirPlainStatementRanksThem) {
  // Words matching several tags (a photo may carry two of them), one tag, a
  // tag through its spelling variant, two words, and a word no tag holds.
  const char* cases[] = {"beach", "party", "dog", "gray", "beach sunset", "dog beach", "party beach sunset",
                         "zzz", "beach zzz"};
  size_t found = 0;
  for (const char* words : cases) {
    for (const db::PhotoFilter& filter : filters()) {
      for (uint64_t wanted : {3, 25, 120}) {
        const Ids expected = plain_tag_list(words, filter, wanted);
        found += expected.size();
        EXPECT_EQ(tag_list(words, filter, wanted), expected) << words << " wanted " << wanted;
      }
    }
  }
  EXPECT_GT(found, 1000u);  // the cases find photos, filtered or not
}

TEST_F(ListOrder, PlacesAsTheirPlainStatementRanksThem) {
  const std::vector<std::vector<std::string>> cases = {
      {"new", "york"}, {"york"}, {"NEW", "YORK"}, {"paris", "france"}, {"york", "england", "united", "states"},
      {"nowhere"}};
  size_t found = 0;
  for (const std::vector<std::string>& words : cases) {
    const std::vector<std::string> phrases = query_phrases(words);
    for (const db::PhotoFilter& filter : filters()) {
      for (uint64_t wanted : {3, 25, 120}) {
        const Ids expected = plain_place_list(phrases, filter, wanted);
        found += expected.size();
        auto ids = place_candidates(conn, phrases, filter, wanted);
        ASSERT_TRUE(ids) << ids.error().text();
        EXPECT_EQ(*ids, expected) << words.front() << " wanted " << wanted;
      }
    }
  }
  EXPECT_GT(found, 1000u);
}

}  // namespace
}  // namespace morvel::search
