// The lists read their photos through indexes in the order they rank them
// and stop once they have enough, testing the filter through sets gathered
// from indexes, lookups or the photo row. These tests hold them to the plain
// statements that define their order (every candidate read, the filter
// applied, then sorted and cut), on libraries full of ties, photos that
// match through two tags or two place levels, and filters that pass few of
// the candidates, asking for fewer photos than match and for more.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/names.h"
#include "db/text.h"
#include "search/lib.h"
#include "search/list_filter.h"
#include "search/list_sql.h"
#include "search/lists.h"
#include "search/parser.h"
#include "search/search_fixture.h"
#include "search/word_lists.h"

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

// The plain statements of the lists, run as they are.
class PlainLists : public SearchIndex {
 public:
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

  Ids plain_people(const std::vector<std::string>& names, const db::PhotoFilter& filter, uint64_t wanted) {
    std::vector<db::SqlValue> own(names.begin(), names.end());
    const db::FilterSql f = candidate_filter(filter);
    return ids_of("SELECT pf.photo_id FROM photo_face pf JOIN face_group g ON g.id = pf.group_id CROSS JOIN photo p"
                  " ON p.id = pf.photo_id WHERE lower_case(g.name) IN (" + sql_placeholders(names.size()) + ")" +
                  f.text + " GROUP BY pf.photo_id ORDER BY count(DISTINCT g.id) DESC, pf.photo_id LIMIT ?",
                  own, f.values, wanted);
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
};

class ListOrder : public PlainLists {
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

// A library where a word is held by more tags, and a person is on more
// photos, than one statement takes values (32766): a short word that most
// tags hold, a person on every photo, and a filter tested on the photo rows.
class ManyValues : public PlainLists {
 public:
  static constexpr int64_t kPhotos = 40000;

  void SetUp() override {
    SearchIndex::SetUp();
    photos(1, kPhotos, 1);
    exec("INSERT INTO tag (id, name, fold) SELECT rowid, 'sand ' || rowid, 'sand ' || rowid FROM photo");
    exec("INSERT INTO photo_tag (photo_id, tag_id, source) SELECT id, id, 0 FROM photo");
    exec("INSERT INTO face_group (id, name) VALUES (1, 'Anna')");
    exec("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, group_id) SELECT id, 0, 0, 1,"
         " 1, 0.9, x'00', 1.0, 1 FROM photo");
    exec("UPDATE photo SET faced_at = 1");
  }
};

TEST_F(ManyValues, ListsTakeAnyNumberOfTagsAndPhotos) {
  db::PhotoFilter filter;
  filter.captured_to = 1000000000 - 2;  // all but the first photo
  for (const db::PhotoFilter& f : {db::PhotoFilter{}, filter}) {
    auto gathered = ListFilter::gather(conn, f, 0);  // the dates tested on rows
    ASSERT_TRUE(gathered) << gathered.error().text();
    for (uint64_t wanted : {120, 40000}) {
      for (const std::string words : {"s", "sand", "a sand"}) {
        std::vector<TermGroup> groups;
        for (const std::string& word : split_words(words)) groups.push_back(term_group(word));
        auto tags = tag_list(conn, groups, *gathered, wanted);
        ASSERT_TRUE(tags) << words << ": " << tags.error().text();
        EXPECT_EQ(*tags, plain_tag_list(words, f, wanted)) << words << " wanted " << wanted;
      }
      auto people = people_candidates(conn, std::vector<std::string>{"anna"}, *gathered, wanted);
      ASSERT_TRUE(people) << people.error().text();
      EXPECT_EQ(*people, plain_people({"anna"}, f, wanted)) << "wanted " << wanted;
    }
  }
}

// A library of 5000 photos, more than a list reads its rows for (kReadFew)
// and far more than it asks for, built in a few statements: days shared by
// several photos and photos without a capture time; names in both cases, of
// one character, with non-ASCII letters and LIKE's own characters and
// escape; text of several lengths; tags; memories large and small in each
// order; named and unnamed faces, some on photos the faces pass must see
// again; places; and colours with equal coverages and equal colours.
class WideListOrder : public PlainLists {
 public:
  static constexpr int64_t kPhotos = 5000;
  static constexpr int64_t k2018 = 1514764800;  // 2018-01-01

  void SetUp() override {
    SearchIndex::SetUp();
    exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/a', 0), (2, '/b', 0), (3, '/c', 0)");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kPhotos) +
         "), e(i, ext) AS (SELECT i, CASE i % 6 WHEN 0 THEN 'jpg' WHEN 1 THEN 'png' WHEN 2 THEN 'heic'"
         " WHEN 3 THEN 'gif' WHEN 4 THEN 'jpeg' ELSE 'webp' END FROM n)"
         " INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, first_seen_at,"
         " faced_at) SELECT i, 1 + i % 3, '/p/' || i, CASE i % 10"
         " WHEN 0 THEN 'TV_' || i || '.JPG' WHEN 1 THEN 'Seaside ' || i || '.jpg' WHEN 2 THEN '\u00e9t\\\u00c9_' || i"
         " WHEN 3 THEN 'a%b_' || i WHEN 4 THEN 'v' WHEN 5 THEN 'otv' || i ELSE 'IMG_' || i || '.' || ext END,"
         " ext, 1, i * 1000000000, CASE WHEN i % 17 = 0 THEN NULL ELSE " + std::to_string(k2018) +
         " + (i * 7919 % 1095) * 86400 END, 0, CASE WHEN i % 23 = 0 THEN NULL ELSE 1 END FROM e");
    exec("INSERT INTO photo_text (photo_id, text, lines, confidence) SELECT id, CASE id % 4 WHEN 0 THEN 'beach sale'"
         " WHEN 1 THEN 'sale friday harbour beach beach' ELSE 'market sale ' || id END, 1, 0.9 FROM photo"
         " WHERE id % 2 = 0");
    const char* tags[] = {"beach", "Beach party", "sunset beach", "sunset", "dog", "hot dog", "grey", "party"};
    for (const char* t : tags)
      exec("INSERT INTO tag (name, fold) VALUES (" + quoted(t) + ", lower_case(" + quoted(t) + "))");
    for (int k : {3, 5, 7})
      exec("INSERT OR IGNORE INTO photo_tag (photo_id, tag_id, source) SELECT id, 1 + (id * " + std::to_string(k) +
           " + id / 7) % 9, 0 FROM photo WHERE (id * " + std::to_string(k) + " + id / 7) % 9 < 8 AND id % " +
           std::to_string(k - 1) + " = 0");
    exec("INSERT INTO collection (id, name, created_at, sort) VALUES (1, 'beach days', 0, 'newest'),"
         " (2, '\u00c9t\u00e9', 0, 'own'), (3, 'summer days', 0, 'oldest')");
    exec("INSERT INTO collection_photo (collection_id, photo_id, added_at, position) SELECT 1, id, 0, id FROM photo"
         " WHERE id % 6 != 0");
    exec("INSERT INTO collection_photo (collection_id, photo_id, added_at, position) SELECT 2, id, 0, "
         + std::to_string(kPhotos) + " - id FROM photo WHERE id % 97 = 0");
    exec("INSERT INTO collection_photo (collection_id, photo_id, added_at, position) SELECT 3, id, 0, id % 11"
         " FROM photo WHERE id % 13 = 0");
    exec("INSERT INTO face_group (id, name) VALUES (1, 'Anna'), (2, 'Ben'), (3, '\u00c9lodie'), (4, NULL)");
    for (int k : {1, 2, 3})
      exec("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, group_id) SELECT id, 0, 0, 1,"
           " 1, 0.9, x'00', 1.0, 1 + (id / 4 + " + std::to_string(k) + ") % 4 FROM photo WHERE id % 4 = 0 AND id % " +
           std::to_string(k + 4) + " < " + std::to_string(6 - k));
    exec("INSERT INTO photo_place (photo_id, town, town_ascii, city, region, country) SELECT id,"
         " CASE id % 5 WHEN 0 THEN 'New York' WHEN 1 THEN 'York' WHEN 2 THEN 'Paris' ELSE NULL END,"
         " CASE id % 7 WHEN 0 THEN 'new york' ELSE NULL END, CASE id % 3 WHEN 0 THEN 'Paris' ELSE 'York' END,"
         " CASE id % 4 WHEN 0 THEN 'New York' ELSE 'England' END, CASE id % 6 WHEN 0 THEN 'York' ELSE 'France' END"
         " FROM photo WHERE id % 10 < 8");
    // Most photos have all three colours in one bucket, so that bucket holds
    // more rows than the list reads of it, even of the photos with text.
    for (int rank = 0; rank < 3; ++rank)
      exec("INSERT INTO photo_colour (photo_id, rank, rgb, coverage, bucket) SELECT id, " + std::to_string(rank) +
           ", CASE (id + " + std::to_string(rank) + ") % 3 WHEN 0 THEN 3368601 WHEN 1 THEN 16711680 ELSE 65280 END,"
           " (1 + (id * 31 + " + std::to_string(rank) + ") % 5) / 10.0, CASE WHEN id % 5 != 0 THEN 3 ELSE (id * 7 + " +
           std::to_string(rank * 5) + ") % 12 END FROM photo");
  }

  // Filters of every kind, alone and together.
  static std::vector<std::pair<std::string, db::PhotoFilter>> filters() {
    std::vector<std::pair<std::string, db::PhotoFilter>> all;
    auto add = [&](std::string name, auto set) {
      db::PhotoFilter f;
      set(f);
      all.emplace_back(std::move(name), std::move(f));
    };
    add("none", [](db::PhotoFilter&) {});
    add("folder", [](db::PhotoFilter& f) { f.folder = 2; });
    add("removed folder", [](db::PhotoFilter& f) { f.excluded_folders = {1}; });
    add("dates", [](db::PhotoFilter& f) {
      f.captured_from = k2018 + 400 * 86400;
      f.captured_to = k2018 + 600 * 86400;
    });
    add("dates and months", [](db::PhotoFilter& f) {
      f.captured_from = k2018 + 300 * 86400;
      f.months = {6, 7, 8};
    });
    add("months", [](db::PhotoFilter& f) { f.months = {1, 12}; });
    add("large memory", [](db::PhotoFilter& f) { f.collection = 1; });
    add("small memory", [](db::PhotoFilter& f) { f.collection = 2; });
    add("colour", [](db::PhotoFilter& f) {
      f.colour = 3;
      f.colour_coverage = 0.3f;
    });
    add("text", [](db::PhotoFilter& f) { f.has_text = true; });
    add("no text", [](db::PhotoFilter& f) { f.has_text = false; });
    add("faces", [](db::PhotoFilter& f) { f.has_faces = true; });
    add("no faces", [](db::PhotoFilter& f) { f.has_faces = false; });
    add("nobody", [](db::PhotoFilter& f) { f.face_count = 0; });
    add("two people", [](db::PhotoFilter& f) { f.face_count = 2; });
    add("format", [](db::PhotoFilter& f) { f.formats = {"heic"}; });
    add("together", [](db::PhotoFilter& f) {
      f.folder = 1;
      f.months = {1, 2, 3, 4, 5, 6};
      f.excluded_folders = {3};
      f.has_text = false;
    });
    add("nothing passes", [](db::PhotoFilter& f) { f.captured_from = k2018 + 5000 * 86400; });
    return all;
  }

  // The filter gathered not at all, in part and in whole.
  static constexpr size_t kBounds[] = {0, 40, kGatherFew};

  std::vector<ListFilter> at_each_bound(const db::PhotoFilter& filter) {
    std::vector<ListFilter> gathered;
    for (size_t bound : kBounds) {
      auto one = ListFilter::gather(conn, filter, bound);
      EXPECT_TRUE(one) << one.error().text();
      gathered.push_back(one ? std::move(*one) : ListFilter());
    }
    return gathered;
  }

  static std::vector<TermGroup> groups_of(const std::string& words) {
    std::vector<TermGroup> groups;
    for (const std::string& word : split_words(words)) groups.push_back(term_group(word));
    return groups;
  }

  static constexpr std::string_view kNewestFirst =
      " ORDER BY coalesce(p.captured_at, p.mtime_ns / 1000000000) DESC, p.id DESC";

  Ids plain_text(const std::string& words, const db::PhotoFilter& filter, uint64_t wanted) {
    const std::string match = db::fts_match_query(groups_of(words));
    if (match.empty()) return {};
    const db::FilterSql f = candidate_filter(filter);
    const db::SqlValue own[] = {match};
    return ids_of("SELECT photo_text_fts.rowid FROM photo_text_fts CROSS JOIN photo p ON p.id = photo_text_fts.rowid"
                  " WHERE photo_text_fts MATCH ?" + f.text + " ORDER BY photo_text_fts.rank LIMIT ?",
                  own, f.values, wanted);
  }

  // The photos passing `where` (with `values`) and the filter, newest first.
  Ids newest_where(const std::string& where, std::span<const db::SqlValue> values, const db::PhotoFilter& filter,
                   uint64_t wanted) {
    const db::FilterSql f = candidate_filter(filter);
    return ids_of("SELECT p.id FROM photo p WHERE 1 = 1" + where + f.text + std::string(kNewestFirst) + " LIMIT ?",
                  values, f.values, wanted);
  }

  // For each word, `open` and then " OR " and the clause `term` gives for
  // each of its spellings (adding its value), closed by ")".
  static std::string each_word(const std::string& words, const std::string& open,
                               const std::function<std::string(const std::string&, std::vector<db::SqlValue>&)>& term,
                               std::vector<db::SqlValue>& values) {
    std::string where;
    for (const TermGroup& g : groups_of(words)) {
      where += " AND " + open + "0";
      for (const std::string& spelling : g) where += " OR " + term(spelling, values);
      where += ")";
    }
    return where;
  }

  static std::string like(const std::string& column, const std::string& term, std::vector<db::SqlValue>& values) {
    values.emplace_back("%" + db::escape_like(term) + "%");
    return column + " LIKE ? ESCAPE '\\'";
  }

  Ids plain_memory(const std::string& words, const db::PhotoFilter& filter, uint64_t wanted) {
    std::vector<db::SqlValue> values;
    const std::string where = each_word(
        words, "p.id IN (SELECT cp.photo_id FROM collection c JOIN collection_photo cp ON cp.collection_id = c.id WHERE ",
        [](const std::string& term, std::vector<db::SqlValue>& v) { return like("lower_case(c.name)", term, v); },
        values);
    return newest_where(where, values, filter, wanted);
  }

  Ids plain_names(const std::string& words, const db::PhotoFilter& filter, uint64_t wanted) {
    std::vector<db::SqlValue> values;
    const std::string where = each_word(
        words, "(",
        [](const std::string& term, std::vector<db::SqlValue>& v) {
          if (db::char_count(term) < 3) return like("p.name", term, v);
          v.emplace_back("\"" + term + "\"");
          return std::string("p.id IN (SELECT rowid FROM photo_name_fts WHERE photo_name_fts MATCH ?)");
        },
        values);
    return newest_where(where, values, filter, wanted);
  }

  // Runs `list` on the library as it would be without the photos that fail
  // the filter, then puts them back: what a list must answer with the
  // filter applied before its cut.
  template <typename F>
  auto without_failing(const db::PhotoFilter& filter, F list) {
    const db::FilterSql f = db::filter_clauses(filter);
    exec("SAVEPOINT trimmed");
    auto removed = conn.execute("DELETE FROM photo WHERE id NOT IN (SELECT p.id FROM photo p WHERE 1 = 1" + f.text +
                                    ")",
                                f.values);
    EXPECT_TRUE(removed) << removed.error().text();
    auto answer = list();
    exec("ROLLBACK TO trimmed");
    exec("RELEASE trimmed");
    return answer;
  }
};

// Each word list against its plain statement, for every filter gathered not
// at all, in part and in whole, asking for a few photos, the usual number
// and more than match. Answers how many photos the plain statements found.
class WideWordLists : public WideListOrder {
 protected:
  // A plain statement of this fixture as a function of the words, the
  // filter and `wanted`.
  auto plain(Ids (WideWordLists::*statement)(const std::string&, const db::PhotoFilter&, uint64_t)) {
    return [this, statement](const std::string& q, const db::PhotoFilter& f, uint64_t w) {
      return (this->*statement)(q, f, w);
    };
  }

  template <typename List, typename Plain>
  size_t compare(const char* what, const std::vector<const char*>& queries, List list, Plain plain) {
    size_t found = 0;
    for (const auto& [filter_name, filter] : filters()) {
      const std::vector<ListFilter> gathered = at_each_bound(filter);
      for (uint64_t wanted : {3, 120, 5000}) {
        for (const char* q : queries) {
          const Ids expected = plain(q, filter, wanted);
          found += expected.size();
          for (size_t b = 0; b < gathered.size(); ++b) {
            auto ids = list(conn, groups_of(q), gathered[b], wanted);
            EXPECT_TRUE(ids) << ids.error().text();
            EXPECT_EQ(ids ? *ids : Ids{}, expected)
                << what << " " << q << ", " << filter_name << " bound " << kBounds[b] << " wanted " << wanted;
          }
        }
      }
    }
    return found;
  }
};

// Words found in many photos, in few and in none, and two words.
TEST_F(WideWordLists, TextAsItsPlainStatementRanksIt) {
  EXPECT_GT(compare("text", {"beach", "friday harbour", "sale", "zzz"}, text_list, plain(&WideWordLists::plain_text)),
            10000u);
}

// Tags held inside other tags, a spelling variant, several words of which
// one is rare or missing.
TEST_F(WideWordLists, TagsAsTheirPlainStatementRanksThem) {
  EXPECT_GT(compare("tags", {"beach", "party", "beach sunset", "dog party sunset", "gray", "beach zzz"}, tag_list,
                    plain(&WideWordLists::plain_tag_list)),
            10000u);
}

TEST_F(WideWordLists, MemoriesAsTheirPlainStatementRanksThem) {
  EXPECT_GT(compare("memories", {"beach", "days", "\u00e9t\u00e9", "days beach", "zzz"}, memory_list,
                    plain(&WideWordLists::plain_memory)),
            10000u);
}

// Words of one and two characters in both cases, a non-ASCII letter and
// LIKE's own characters and escape, which the pair index serves, and longer
// ones, which the trigram index does, rare and found in every name.
TEST_F(WideWordLists, FileNamesAsTheirPlainStatementRanksThem) {
  EXPECT_GT(compare("names",
                    {"tv", "TV", "v", "\u00e9", "\u00c9", "%", "_", "b_", "\\", "t\\", "\\\u00c9", "t\\\u00c9",
                     "seaside", "img", "img tv", "zzz"},
                    name_list, plain(&WideWordLists::plain_names)),
            10000u);
}

TEST_F(WideListOrder, PeopleAndPlacesAsTheirPlainStatementsRankThem) {
  const std::vector<std::vector<std::string>> people = {{"anna", "ben"}, {"\u00e9lodie"}, {"ANNA"}, {"nobody"}};
  const std::vector<std::vector<std::string>> places = {{"new", "york"}, {"paris"}, {"york", "england"}};
  size_t found = 0;
  for (const auto& [filter_name, filter] : filters()) {
    const std::vector<ListFilter> gathered = at_each_bound(filter);
    for (uint64_t wanted : {3, 120, 5000}) {
      const std::string where = filter_name + " wanted " + std::to_string(wanted);
      for (const auto& words : people) {
        const std::vector<std::string> phrases = query_phrases(words);
        std::vector<std::string> lowered;
        for (const std::string& phrase : phrases) lowered.push_back(db::lower_case(phrase));
        const Ids expected = plain_people(lowered, filter, wanted);
        found += expected.size();
        for (size_t b = 0; b < gathered.size(); ++b) {
          auto ids = people_candidates(conn, phrases, gathered[b], wanted);
          ASSERT_TRUE(ids) << ids.error().text();
          EXPECT_EQ(*ids, expected) << "people " << words.front() << ", " << where << " bound " << kBounds[b];
        }
      }
      for (const auto& words : places) {
        const std::vector<std::string> phrases = query_phrases(words);
        const Ids expected = plain_place_list(phrases, filter, wanted);
        found += expected.size();
        for (size_t b = 0; b < gathered.size(); ++b) {
          auto ids = place_candidates(conn, phrases, gathered[b], wanted);
          ASSERT_TRUE(ids) << ids.error().text();
          EXPECT_EQ(*ids, expected) << "places " << words.front() << ", " << where << " bound " << kBounds[b];
        }
      }
    }
  }
  EXPECT_GT(found, 10000u);
}

// The colour list ranks its rows in the program, so its plain form is the
// list without a filter on a library that holds only the passing photos.
TEST_F(WideListOrder, ColourAsTheListOfOnlyThePassingPhotos) {
  // Red words fall in the crowded bucket 3; the others read its neighbours.
  const std::vector<std::pair<scan::PackedRgb, bool>> colours = {
      {scan::pack_rgb(0x33, 0x66, 0x99), false},
      {scan::pack_rgb(0xff, 0, 0), true},
      {scan::pack_rgb(0xff, 0, 0), false},
      {scan::pack_rgb(0xff, 0x80, 0), false}};
  size_t found = 0;
  for (const auto& [filter_name, filter] : filters()) {
    std::vector<Ids> answers;
    for (size_t bound : kBounds) {
      auto gathered = ListFilter::gather(conn, filter, bound);
      ASSERT_TRUE(gathered) << gathered.error().text();
      for (const auto& [rgb, exact] : colours)
        for (uint64_t wanted : {3, 120, 5000}) {
          auto ids = colour_candidates(conn, rgb, exact, *gathered, wanted);
          ASSERT_TRUE(ids) << ids.error().text();
          answers.push_back(*ids);
        }
    }
    const std::vector<Ids> expected = without_failing(filter, [&] {
      std::vector<Ids> all;
      for (const auto& [rgb, exact] : colours)
        for (uint64_t wanted : {3, 120, 5000}) {
          auto ids = colour_candidates(conn, rgb, exact, db::PhotoFilter{}, wanted);
          EXPECT_TRUE(ids) << ids.error().text();
          all.push_back(ids ? *ids : Ids{});
        }
      return all;
    });
    for (size_t i = 0; i < answers.size(); ++i) {
      found += answers[i].size();
      EXPECT_EQ(answers[i], expected[i % expected.size()]) << filter_name << " case " << i;
    }
  }
  EXPECT_GT(found, 50000u);
}

// Browsing pages through the filter's photos in their order and counts them
// all, whichever order a memory keeps.
TEST_F(WideListOrder, BrowseAsItsPlainPageAndCount) {
  auto filters_and_memories = filters();
  for (int64_t memory : {2, 3}) {
    db::PhotoFilter f;
    f.collection = memory;
    filters_and_memories.emplace_back("memory " + std::to_string(memory), f);
    f.months = {3, 4, 5, 6, 7, 8};
    filters_and_memories.emplace_back("memory " + std::to_string(memory) + " in months", f);
  }
  for (const auto& [filter_name, filter] : filters_and_memories) {
    std::string order = std::string(kNewestFirst);
    if (filter.collection == 2)
      order = " ORDER BY (SELECT cp.position FROM collection_photo cp WHERE cp.collection_id = 2"
              " AND cp.photo_id = p.id), p.hash, p.id";
    if (filter.collection == 3) order = " ORDER BY coalesce(p.captured_at, p.mtime_ns / 1000000000) ASC, p.id ASC";
    const db::FilterSql f = db::filter_clauses(filter);
    const int64_t count = conn.query_int64("SELECT count(*) FROM photo p WHERE 1 = 1" + f.text, f.values)->value_or(-1);
    // Every passing photo in order, the page cut here: SQLite (3.51) lets
    // an OFFSET count the rows of a photo's several faces when it turns an
    // EXISTS into a join.
    const Ids all = ids_of("SELECT p.id FROM photo p WHERE 1 = 1" + f.text + order + " LIMIT ?", f.values, {},
                           static_cast<uint64_t>(kPhotos));
    for (const auto& [limit, offset] : std::vector<std::pair<uint64_t, uint64_t>>{{10, 0}, {200, 7}, {10, 4100}}) {
      SearchRequest request;
      request.filter = filter;
      request.limit = limit;
      request.offset = offset;
      request.faces_ready = true;  // else a people count is dropped
      auto out = run_search(conn, nullptr, "", request);
      ASSERT_TRUE(out) << out.error().text();
      Ids page;
      for (const FoundPhoto& p : out->photos) page.push_back(p.row.id);
      EXPECT_EQ(page, Ids(all.begin() + std::min<size_t>(offset, all.size()),
                          all.begin() + std::min<size_t>(offset + limit, all.size())))
          << filter_name << " limit " << limit << " offset " << offset;
      EXPECT_EQ(out->matched, static_cast<uint64_t>(count)) << filter_name;
    }
  }
}

}  // namespace
}  // namespace morvel::search
