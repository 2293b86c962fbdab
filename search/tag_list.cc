// The tag list: photos carrying, for every word, a tag whose folded text
// holds it; photos that carry fewer tags first (a match on a sparsely tagged
// photo says more), then by id.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/rows.h"
#include "search/list_sql.h"
#include "search/word_lists.h"

namespace morvel::search {
namespace {

// A lookup of a photo's tags costs about this many times reading one tag
// row while gathering a word's photos.
constexpr double kLookupOverRead = 20;

// The ids of the tags whose folded text holds a term of the group.
Result<std::vector<int64_t>> tags_of(db::Connection& conn, const TermGroup& group) {
  std::string folds;
  for (size_t i = 0; i < group.size(); ++i) folds += (i ? " OR " : "") + std::string("fold LIKE ? ESCAPE '\\'");
  MORVEL_TRY(auto stmt, conn.prepare("SELECT id FROM tag WHERE " + folds + " ORDER BY id"));
  SqlBinder(stmt).values(like_patterns({group}));
  return read_ids(stmt);
}

// A word's tags as one value, for kInJsonIds: a short word can be held by
// more tags than a statement takes values.
db::SqlValue tags_value(const std::vector<int64_t>& tags) { return db::SqlValue(json_ids(tags)); }

constexpr std::string_view kTagRows =
    "SELECT photo_id FROM photo_tag INDEXED BY photo_tag_by_tag WHERE tag_id IN (SELECT value FROM json_each(?))";

// How many photo_tag rows the tags hold, counting no further than `most` +
// 1: enough to choose the word whose photos are walked, and to tell whether
// another word's photos are few enough to gather.
Result<uint64_t> rows_of(db::Connection& conn, const std::vector<int64_t>& tags, size_t most) {
  const std::vector<db::SqlValue> values = {tags_value(tags), db::SqlValue(sql_count(most + 1))};
  MORVEL_TRY(auto count, conn.query_int64("SELECT count(*) FROM (" + std::string(kTagRows) + " LIMIT ?)", values));
  return static_cast<uint64_t>(std::max<int64_t>(count.value_or(0), 0));
}

// One word's tags, the rows they hold (counted as far as rows_of counts),
// and their photos when gathered.
struct Word {
  std::vector<int64_t> tags;
  uint64_t rows = 0;
  std::optional<db::PhotoSet> photos;
};

// Gathers the photos of other words than the lead while the walk is
// expected to look up more of its rows' tags for them than they hold: then
// the photos carrying every word are rare, and the walk long. Under
// independence, a word passes rows / library of the rows walked; the rarer
// words are gathered first, as they spare the most lookups.
Result<void> gather_rare_intersections(db::Connection& conn, std::vector<Word>& words, size_t lead, uint64_t wanted,
                                       size_t most) {
  MORVEL_TRY(auto highest, conn.query_int64("SELECT max(id) FROM photo"));
  const double library = static_cast<double>(std::max<int64_t>(highest.value_or(1), 1));
  auto share = [&](const Word& w) {
    return std::min(1.0, static_cast<double>(std::max<uint64_t>(w.rows, 1)) / library);
  };
  std::vector<size_t> others;
  double walked = static_cast<double>(wanted);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i == lead) continue;
    others.push_back(i);
    walked /= share(words[i]);
  }
  walked = std::min(walked, static_cast<double>(words[lead].rows));
  std::sort(others.begin(), others.end(), [&](size_t a, size_t b) { return words[a].rows < words[b].rows; });
  double tested = walked;  // rows still reaching the lookups
  for (size_t i : others) {
    Word& w = words[i];
    if (w.rows > most || static_cast<double>(w.rows) >= tested * kLookupOverRead) break;
    const db::SqlValue tags[] = {tags_value(w.tags)};
    MORVEL_TRY(db::GatheredPhotos gathered, db::gather_photos(conn, kTagRows, tags));
    w.photos = std::move(gathered.photos);
    tested *= share(w);
  }
  return {};
}

}  // namespace

// photo_tag_by_tag holds each tag's photos in the list's order (tag_count,
// photo_id; every row of a photo carries the same count), so the statement
// walks the photos of one word's tags in order and stops at `wanted`,
// testing each for the other words and the filter. It walks the word whose
// tags hold the fewest rows: the answer is the same whichever word leads,
// and a rare word rejects least of what it walks. A word that no tag holds
// ends the list at once.
Result<std::vector<int64_t>> tag_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                      const ListFilter& filter, uint64_t wanted) {
  std::vector<Word> words;  // per group with terms
  for (const TermGroup& g : groups) {
    if (g.empty()) continue;
    MORVEL_TRY(auto tags, tags_of(conn, g));
    if (tags.empty()) return std::vector<int64_t>();
    Word word;
    word.tags = std::move(tags);
    words.push_back(std::move(word));
  }
  if (words.empty() || filter.passes_nothing()) return std::vector<int64_t>();
  size_t lead = 0;
  if (words.size() > 1) {
    for (size_t i = 0; i < words.size(); ++i) {
      MORVEL_TRY(words[i].rows, rows_of(conn, words[i].tags, filter.bound()));
      if (words[i].rows < words[lead].rows) lead = i;
    }
    MORVEL_TRY_VOID(gather_rare_intersections(conn, words, lead, wanted, filter.bound()));
  }

  const std::vector<int64_t>& leading = words[lead].tags;
  std::string sql = "SELECT pt.photo_id FROM photo_tag pt WHERE pt.tag_id" + std::string(kInJsonIds);
  // The gathered words first: testing them reads nothing.
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i].photos) sql += " AND photo_in(?, pt.photo_id)";
  // A photo's own tags are few, so the tests below read them and look each
  // up among a word's tags (the "+" keeps SQLite from looking each of a
  // word's tags, thousands for a short word, up on the photo instead).
  if (leading.size() > 1) {
    // A photo carrying two of these tags is kept through the lower tag id alone.
    sql += " AND NOT EXISTS (SELECT 1 FROM photo_tag d WHERE d.photo_id = pt.photo_id AND d.tag_id < pt.tag_id"
           " AND +d.tag_id" + std::string(kInJsonIds) + ")";
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (i == lead || words[i].photos) continue;
    // A test, not a join: see ListFilter::test_id.
    sql += " AND EXISTS (SELECT 1 FROM photo_tag x WHERE x.photo_id = pt.photo_id AND +x.tag_id" +
           std::string(kInJsonIds) + " LIMIT 1)";
  }
  MORVEL_TRY(auto stmt,
             conn.prepare(sql + filter.test_id("pt.photo_id") + " ORDER BY pt.tag_count, pt.photo_id LIMIT ?"));
  SqlBinder b(stmt);
  b.value(tags_value(leading));
  for (const Word& w : words)
    if (w.photos) b.photos(*w.photos);
  if (leading.size() > 1) b.value(tags_value(leading));
  for (size_t i = 0; i < words.size(); ++i)
    if (i != lead && !words[i].photos) b.value(tags_value(words[i].tags));
  filter.bind(b);
  b.count(wanted);
  return read_ids(stmt);
}

}  // namespace morvel::search
