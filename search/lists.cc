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

// The pattern with every "{}" replaced by `with`.
std::string fill_holes(std::string_view pattern, std::string_view with) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t hole = pattern.find("{}", at);
    out += pattern.substr(at, hole - at);
    if (hole == std::string_view::npos) return out;
    out += with;
    at = hole + 2;
  }
}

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

// Tags: photos carrying fewer tags first (a match on a sparsely tagged photo
// says more).
constexpr LikeList kTagList{
    "p.id IN (SELECT pt.photo_id FROM tag t JOIN photo_tag pt ON pt.tag_id = t.id WHERE ",
    "t.fold LIKE ? ESCAPE '\\'",
    " ORDER BY (SELECT count(*) FROM photo_tag pt WHERE pt.photo_id = p.id), p.id",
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
  MORVEL_TRY(auto tags, like_list(conn, kTagList, query.groups, filter, wanted));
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

Result<std::vector<int64_t>> place_candidates(db::Connection& conn, std::span<const std::string> phrases,
                                              const db::PhotoFilter& filter, uint64_t wanted) {
  std::vector<db::SqlValue> names;
  std::unordered_set<std::string> seen;
  for (const std::string& phrase : phrases) {
    // The place columns compare without ASCII case; so does this.
    if (seen.insert(ascii_lower(phrase)).second) names.emplace_back(phrase);
  }
  if (names.empty()) return std::vector<int64_t>();
  const std::string phrase_list = sql_placeholders(names.size());
  const db::FilterSql f = candidate_filter(filter);
  // Every "{}" holds the phrases: thirteen holes in all.
  MORVEL_TRY(auto stmt,
             conn.prepare(fill_holes("SELECT photo_id FROM (SELECT pl.photo_id, CASE"
                                     " WHEN pl.district IN ({}) THEN 0"
                                     " WHEN pl.town IN ({}) OR pl.town_ascii IN ({}) THEN 1"
                                     " WHEN pl.city IN ({}) OR pl.city_ascii IN ({}) THEN 2"
                                     " WHEN pl.region IN ({}) THEN 3"
                                     " ELSE 4 END AS narrow FROM photo_place pl",
                                     phrase_list) +
                          photo_join(f, "pl.photo_id") +
                          fill_holes(" WHERE (pl.district IN ({}) OR pl.town IN ({}) OR pl.town_ascii IN ({})"
                                     " OR pl.city IN ({}) OR pl.city_ascii IN ({}) OR pl.region IN ({})"
                                     " OR pl.country IN ({}))",
                                     phrase_list) +
                          f.text + ") ORDER BY narrow, photo_id LIMIT ?"));
  SqlBinder binder(stmt);
  for (int hole = 0; hole < 13; ++hole) binder.values(names);
  binder.values(f.values).count(wanted);
  return read_ids(stmt);
}

}  // namespace morvel::search
