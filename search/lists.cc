#include "search/lists.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/utf8.h"
#include "db/rows.h"
#include "db/names.h"
#include "db/text.h"
#include "search/content.h"
#include "search/list_sql.h"
#include "search/spelling.h"
#include "search/text_tower.h"

namespace morvel::search {
namespace {

constexpr std::string_view kNewestFirst = " ORDER BY coalesce(p.captured_at, p.mtime_ns / 1000000000) DESC, p.id DESC";

// The groups that have terms, as LIKE patterns in group and term order.
std::vector<db::SqlValue> like_patterns(const std::vector<TermGroup>& groups) {
  db::LikePatterns walk;
  for (const TermGroup& g : groups)
    if (!g.empty()) walk.lists.emplace_back(g);
  std::vector<db::SqlValue> patterns;
  while (auto pattern = db::next_like_pattern(walk)) patterns.push_back(std::move(*pattern));
  return patterns;
}

// One clause per group, every term a LIKE alternative inside `head` ... ")":
// every word must match, through any of its spellings.
std::string like_clauses(const std::vector<TermGroup>& groups, std::string_view head, std::string_view term) {
  std::string where;
  for (const TermGroup& g : groups) {
    if (g.empty()) continue;
    std::string alternatives;
    for (size_t i = 0; i < g.size(); ++i) alternatives += (i ? " OR " : "") + std::string(term);
    where += (where.empty() ? "" : " AND ") + std::string(head) + alternatives + ")";
  }
  return where;
}

// Recognised text, best FTS5 match first.
Result<std::vector<int64_t>> text_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                       const db::PhotoFilter& filter, uint64_t wanted) {
  const std::string match = db::fts_match_query(groups);
  if (match.empty()) return std::vector<int64_t>();
  const db::FilterSql f = candidate_filter(filter);
  MORVEL_TRY(auto stmt,
             conn.prepare("SELECT photo_text_fts.rowid FROM photo_text_fts" + photo_join(f, "photo_text_fts.rowid") +
                          " WHERE photo_text_fts MATCH ?" + f.text + " ORDER BY photo_text_fts.rank LIMIT ?"));
  SqlBinder(stmt).value(match).values(f.values).count(wanted);
  return read_ids(stmt);
}

// A list whose every word must match, through any of its spellings, some
// text that LIKE patterns test: `head` opens a clause on p.id closed after the
// alternatives, each written as `term`.
struct LikeList {
  std::string_view head;
  std::string_view term;
  std::string_view order;
};

// Memory names, newest photo first. Names are folded the way the words are,
// so 'été' finds "Été".
constexpr LikeList kMemoryList{
    "p.id IN (SELECT cp.photo_id FROM collection c JOIN collection_photo cp ON cp.collection_id = c.id WHERE ",
    "lower_case(c.name) LIKE ? ESCAPE '\\'",
    kNewestFirst,
};

Result<std::vector<int64_t>> like_list(db::Connection& conn, const LikeList& list, const std::vector<TermGroup>& groups,
                                       const db::PhotoFilter& filter, uint64_t wanted) {
  const std::string where = like_clauses(groups, list.head, list.term);
  if (where.empty()) return std::vector<int64_t>();
  const db::FilterSql f = candidate_filter(filter);
  MORVEL_TRY(auto stmt,
             conn.prepare("SELECT p.id FROM photo p WHERE " + where + f.text + std::string(list.order) + " LIMIT ?"));
  SqlBinder(stmt).values(like_patterns(groups)).values(f.values).count(wanted);
  return read_ids(stmt);
}

// Tags: photos carrying fewer tags first (a match on a sparsely tagged photo
// says more), then by id. photo_tag_by_tag holds each tag's photos in that
// order, so the statement reads only the first `wanted` photos of each tag
// that the first word finds, and tests those for the other words and the
// filter. A photo carrying two of those tags is kept through the lower tag id
// alone.
Result<std::vector<int64_t>> tag_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                      const db::PhotoFilter& filter, uint64_t wanted) {
  std::string with;   // gN: the tags holding a term of the Nth word
  std::string where;
  int n = 0;
  for (const TermGroup& g : groups) {
    if (g.empty()) continue;
    const std::string name = "g" + std::to_string(++n);
    std::string folds;
    for (size_t i = 0; i < g.size(); ++i) folds += (i ? " OR " : "") + std::string("t.fold LIKE ? ESCAPE '\\'");
    with += (with.empty() ? "WITH " : ", ") + name + "(id) AS MATERIALIZED (SELECT t.id FROM tag t WHERE " + folds +
            ")";
    if (n == 1) {
      where = " WHERE pt.tag_id IN g1 AND NOT EXISTS (SELECT 1 FROM photo_tag d WHERE d.photo_id = pt.photo_id"
              " AND d.tag_id < pt.tag_id AND d.tag_id IN g1)";
    } else {
      // A test, not a join, for the reason photo_test gives.
      where += " AND EXISTS (SELECT 1 FROM photo_tag x WHERE x.photo_id = pt.photo_id AND x.tag_id IN " + name +
               " LIMIT 1)";
    }
  }
  if (n == 0) return std::vector<int64_t>();
  const db::FilterSql f = candidate_filter(filter);
  MORVEL_TRY(auto stmt, conn.prepare(with + " SELECT pt.photo_id FROM photo_tag pt" + where +
                                     photo_test(f, "pt.photo_id") + " ORDER BY pt.tag_count, pt.photo_id LIMIT ?"));
  SqlBinder(stmt).values(like_patterns(groups)).values(f.values).count(wanted);
  return read_ids(stmt);
}

// File names: a term of three characters or more through the trigram index,
// a shorter one by LIKE; newest photo first.
Result<std::vector<int64_t>> name_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                       const db::PhotoFilter& filter, uint64_t wanted) {
  std::string where;
  std::vector<db::SqlValue> params;
  for (const TermGroup& g : groups) {
    if (g.empty()) continue;
    std::string part = "(";
    for (size_t i = 0; i < g.size(); ++i) {
      if (i) part += " OR ";
      if (db::char_count(g[i]) >= 3) {
        part += "p.id IN (SELECT rowid FROM photo_name_fts WHERE photo_name_fts MATCH ?)";
        std::string phrase = "\"";
        for (char c : g[i]) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
        params.emplace_back(phrase + "\"");
      } else {
        part += "p.name LIKE ? ESCAPE '\\'";
        params.emplace_back("%" + db::escape_like(g[i]) + "%");
      }
    }
    where += (where.empty() ? "" : " AND ") + part + ")";
  }
  if (where.empty()) return std::vector<int64_t>();
  const db::FilterSql f = candidate_filter(filter);
  MORVEL_TRY(auto stmt,
             conn.prepare("SELECT p.id FROM photo p WHERE " + where + f.text + std::string(kNewestFirst) + " LIMIT ?"));
  SqlBinder(stmt).values(params).values(f.values).count(wanted);
  return read_ids(stmt);
}

}  // namespace

void fuse_list(FusionMap& map, std::span<const int64_t> ids, MatchReason reason, float weight) {
  for (size_t i = 0; i < ids.size(); ++i) {
    Fused& fused = map[ids[i]];
    fused.score += weight / (static_cast<float>(i) + 60.0f + 1.0f);
    if (std::find(fused.reasons.begin(), fused.reasons.end(), reason) == fused.reasons.end()) {
      fused.reasons.push_back(reason);
    }
  }
}

TermGroup term_group(std::string_view word) {
  TermGroup group{db::lower_case(word)};
  if (auto variant = spelling_variant(group.front())) group.push_back(std::move(*variant));
  return group;
}

Result<void> gather_candidates(db::Connection& conn, const TextTower* tower, const CandidateQuery& query,
                               const db::PhotoFilter& filter, uint64_t wanted, FusionMap& map, float w) {
  // The content list fails alone: it is logged and the other lists answer. A
  // tower of words only (no model) serves spelling correction alone.
  if (tower && tower->session)
    fuse_list(map, content_list(conn, embed_query(*tower, query.text), filter, wanted), MatchReason::Content, w);
  MORVEL_TRY(auto text, text_list(conn, query.groups, filter, wanted));
  fuse_list(map, text, MatchReason::Text, w);
  MORVEL_TRY(auto tags, tag_list(conn, query.groups, filter, wanted));
  fuse_list(map, tags, MatchReason::Tag, w);
  MORVEL_TRY(auto memories, like_list(conn, kMemoryList, query.groups, filter, wanted));
  fuse_list(map, memories, MatchReason::Memory, w);
  MORVEL_TRY(auto names, name_list(conn, query.groups, filter, wanted));
  fuse_list(map, names, MatchReason::Name, 0.5f * w);
  return {};
}

std::vector<std::string> query_phrases(std::span<const std::string> words) {
  std::vector<std::string> phrases;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string phrase;
    for (size_t n = 0; n < 3 && i + n < words.size(); ++n) {
      phrase += (n ? " " : "") + words[i + n];
      phrases.push_back(phrase);
    }
  }
  return phrases;
}

Result<std::vector<int64_t>> people_candidates(db::Connection& conn, std::span<const std::string> phrases,
                                               const db::PhotoFilter& filter, uint64_t wanted) {
  std::vector<db::SqlValue> names;
  std::unordered_set<std::string> seen;
  for (const std::string& phrase : phrases) {
    std::string lowered = db::lower_case(phrase);
    if (seen.insert(lowered).second) names.emplace_back(std::move(lowered));
  }
  if (names.empty()) return std::vector<int64_t>();
  const db::FilterSql f = candidate_filter(filter);
  // Both sides are folded by full Unicode lower-casing, so 'élodie' finds
  // "Élodie". The few named people are found first, then their faces.
  MORVEL_TRY(auto stmt, conn.prepare("SELECT pf.photo_id, count(DISTINCT pf.group_id) AS named FROM photo_face pf" +
                                     photo_join(f, "pf.photo_id") +
                                     " WHERE pf.group_id IN (SELECT g.id FROM face_group g"
                                     " WHERE lower_case(g.name) IN (" +
                                     sql_placeholders(names.size()) + "))" + f.text +
                                     " GROUP BY pf.photo_id ORDER BY named DESC, pf.photo_id LIMIT ?"));
  SqlBinder(stmt).values(names).values(f.values).count(wanted);
  return read_ids(stmt);
}

}  // namespace morvel::search
