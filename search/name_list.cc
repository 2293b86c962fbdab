// The file-name list: photos whose file name holds every word (through any
// of its spellings), newest first. A term of three characters or more is
// found through the trigram index over names, a shorter one by LIKE, which
// the pair index (photo_name_pair) answers without reading every name.
#include <optional>
#include <string>
#include <vector>

#include "db/names.h"
#include "db/rows.h"
#include "search/dated_photos.h"
#include "search/list_sql.h"
#include "search/word_lists.h"

namespace morvel::search {
namespace {

// A word's photos are read from its index's list of them, cheaper per photo
// than a condition's from a table's index, so a word gathers this many times
// the filter's bound. A word found in more names is tested name by name
// (an index lookup each) while a walk in date order meets enough of them.
constexpr size_t kWordPhotosPerBound = 2;

bool is_short(const std::string& term) { return db::char_count(term) < 3; }

// The term as one phrase of the trigram index.
std::string trigram_phrase(const std::string& term) {
  std::string phrase = "\"";
  for (char c : term) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
  return phrase + "\"";
}

// The pair index's query for a short term: its pair's token, or for one
// character every token that begins with it. The index holds the name with
// ASCII letters lowered, as LIKE compares them, each pair as the hex digits
// of its bytes.
std::string pair_query(const std::string& term) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : term) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    token += kHex[c >> 4];
    token += kHex[c & 15];
  }
  return "\"" + token + "\"" + (db::char_count(term) == 1 ? " *" : "");
}

// The photos whose name holds the term, or none when there are more than
// `most`: a word found in more names is common enough that a walk in date
// order meets `wanted` of them soon, testing each name on the way.
Result<std::optional<db::PhotoSet>> term_photos(db::Connection& conn, const std::string& term, size_t most) {
  const bool short_term = is_short(term);
  const db::SqlValue values[] = {short_term ? pair_query(term) : trigram_phrase(term),
                                 sql_count(most + 1)};
  MORVEL_TRY(db::GatheredPhotos photos, db::gather_photos(conn,
                                      short_term
                                          ? "SELECT rowid FROM photo_name_pair WHERE photo_name_pair MATCH ? LIMIT ?"
                                          : "SELECT rowid FROM photo_name_fts WHERE photo_name_fts MATCH ? LIMIT ?",
                                      values));
  if (photos.rows > most) return std::optional<db::PhotoSet>();
  return std::optional<db::PhotoSet>(std::move(photos.photos));
}

// The group's terms as one condition on p, joined by OR: the trigram
// index's photo for a long term, LIKE for a short one.
void add_group_condition(const TermGroup& g, std::string& where, std::vector<db::SqlValue>& params) {
  std::string part = "(";
  for (size_t i = 0; i < g.size(); ++i) {
    if (i) part += " OR ";
    if (!is_short(g[i])) {
      // One photo's test, which reads the index at that photo only.
      part += "EXISTS (SELECT 1 FROM photo_name_fts WHERE photo_name_fts MATCH ? AND rowid = p.id LIMIT 1)";
      params.emplace_back(trigram_phrase(g[i]));
    } else {
      part += "p.name LIKE ? ESCAPE '\\'";
      params.emplace_back("%" + db::escape_like(g[i]) + "%");
    }
  }
  where += " AND " + part + ")";
}

}  // namespace

// Each word's photos come from its index as a set, while it is not too
// common; the sets met are exactly the photos the words' conditions pass,
// so only the words too common to gather are tested name by name.
Result<std::vector<int64_t>> name_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                       const ListFilter& filter, uint64_t wanted) {
  if (filter.passes_nothing()) return std::vector<int64_t>();
  std::optional<db::PhotoSet> among;
  DatedPhotos query;
  bool any = false;
  for (const TermGroup& g : groups) {
    if (g.empty()) continue;
    any = true;
    std::optional<db::PhotoSet> group;  // the union of its terms' photos
    bool gathered = true;
    for (const std::string& term : g) {
      MORVEL_TRY(auto photos, term_photos(conn, term, kWordPhotosPerBound * filter.bound()));
      if (!photos) {
        gathered = false;
        break;
      }
      group = group ? db::PhotoSet::set_union(*group, *photos) : std::move(*photos);
    }
    if (!gathered) {
      add_group_condition(g, query.condition, query.values);
      continue;
    }
    among = among ? db::PhotoSet::intersection(*among, *group) : std::move(*group);
    if (among->empty()) return std::vector<int64_t>();
  }
  if (!any) return std::vector<int64_t>();
  if (among) query.among = &*among;
  return dated_photos(conn, query, filter, 0, wanted);
}

}  // namespace morvel::search
