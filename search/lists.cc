#include "search/lists.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/utf8.h"
#include "db/rows.h"
#include "db/names.h"
#include "db/text.h"
#include "search/content.h"
#include "search/dated_photos.h"
#include "search/list_sql.h"
#include "search/spelling.h"
#include "search/text_tower.h"
#include "search/word_lists.h"

namespace morvel::search {

std::vector<db::SqlValue> like_patterns(const std::vector<TermGroup>& groups) {
  db::LikePatterns walk;
  for (const TermGroup& g : groups)
    if (!g.empty()) walk.lists.emplace_back(g);
  std::vector<db::SqlValue> patterns;
  while (auto pattern = db::next_like_pattern(walk)) patterns.push_back(std::move(*pattern));
  return patterns;
}

Result<std::vector<int64_t>> text_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                       const ListFilter& filter, uint64_t wanted) {
  const std::string match = db::fts_match_query(groups);
  if (match.empty() || filter.passes_nothing()) return std::vector<int64_t>();
  // FTS5 ranks every match before the first row comes; the filter then
  // tests them in rank order until the LIMIT is met.
  MORVEL_TRY(auto stmt, conn.prepare("SELECT rowid FROM photo_text_fts WHERE photo_text_fts MATCH ?" +
                                     filter.test_id("photo_text_fts.rowid") + " ORDER BY rank LIMIT ?"));
  SqlBinder b(stmt);
  b.value(match);
  filter.bind(b);
  b.count(wanted);
  return read_ids(stmt);
}

// Memory names are folded the way the words are, so 'été' finds "Été". The
// photos of the memories that each word names are few next to the library:
// they are gathered first, and then put in date order.
Result<std::vector<int64_t>> memory_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                         const ListFilter& filter, uint64_t wanted) {
  std::optional<db::PhotoSet> held;
  for (const TermGroup& g : groups) {
    if (g.empty()) continue;
    std::string names;
    for (size_t i = 0; i < g.size(); ++i)
      names += (i ? " OR " : "") + std::string("lower_case(c.name) LIKE ? ESCAPE '\\'");
    MORVEL_TRY(db::GatheredPhotos photos, db::gather_photos(conn,
                                                      "SELECT cp.photo_id FROM collection c JOIN collection_photo cp"
                                                      " ON cp.collection_id = c.id WHERE " + names,
                                                      like_patterns({g})));
    held = held ? db::PhotoSet::intersection(*held, photos.photos) : std::move(photos.photos);
    if (held->empty()) return std::vector<int64_t>();
  }
  if (!held) return std::vector<int64_t>();
  DatedPhotos query;
  query.among = &*held;
  return dated_photos(conn, query, filter, 0, wanted);
}

void fuse_list(FusionMap& map, std::span<const int64_t> ids, MatchReason reason, float weight) {
  map.reserve(map.size() + ids.size());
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
                               const ListFilter& filter, uint64_t wanted, FusionMap& map, float w) {
  // The content list fails alone: it is logged and the other lists answer. A
  // tower of words only (no model) serves spelling correction alone.
  if (tower && tower->session) {
    fuse_list(map, content_list(conn, embed_query(*tower, query.text), filter.filter(), wanted), MatchReason::Content,
              w);
  }
  MORVEL_TRY(auto text, text_list(conn, query.groups, filter, wanted));
  fuse_list(map, text, MatchReason::Text, w);
  MORVEL_TRY(auto tags, tag_list(conn, query.groups, filter, wanted));
  fuse_list(map, tags, MatchReason::Tag, w);
  MORVEL_TRY(auto memories, memory_list(conn, query.groups, filter, wanted));
  fuse_list(map, memories, MatchReason::Memory, w);
  MORVEL_TRY(auto names, name_list(conn, query.groups, filter, wanted));
  fuse_list(map, names, MatchReason::Name, 0.5f * w);
  return {};
}

Result<void> gather_candidates(db::Connection& conn, const TextTower* tower, const CandidateQuery& query,
                               const db::PhotoFilter& filter, uint64_t wanted, FusionMap& map, float w) {
  MORVEL_TRY(ListFilter gathered, ListFilter::gather(conn, filter, kGatherFew));
  return gather_candidates(conn, tower, query, gathered, wanted, map, w);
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
                                               const ListFilter& filter, uint64_t wanted) {
  std::vector<db::SqlValue> names;
  std::unordered_set<std::string> seen;
  for (const std::string& phrase : phrases) {
    std::string lowered = db::lower_case(phrase);
    if (seen.insert(lowered).second) names.emplace_back(std::move(lowered));
  }
  if (names.empty() || filter.passes_nothing()) return std::vector<int64_t>();
  // Both sides are folded by full Unicode lower-casing, so 'élodie' finds
  // "Élodie". The few named people are found first, then their faces, from
  // the face index alone. A photo's place in the order needs all its faces
  // counted, so the photo rows are tested afterwards, in that order, only
  // until the list is full.
  const bool rows_after = filter.tests_rows();
  MORVEL_TRY(auto stmt, conn.prepare("SELECT pf.photo_id, count(DISTINCT pf.group_id) AS named FROM photo_face pf"
                                     " WHERE pf.group_id IN (SELECT g.id FROM face_group g"
                                     " WHERE lower_case(g.name) IN (" +
                                     sql_placeholders(names.size()) + "))" + filter.test_lookups("pf.photo_id") +
                                     " GROUP BY pf.photo_id ORDER BY named DESC, pf.photo_id" +
                                     (rows_after ? "" : " LIMIT ?")));
  SqlBinder b(stmt);
  b.values(names);
  filter.bind_lookups(b);
  if (!rows_after) {
    b.count(wanted);
    return read_ids(stmt);
  }
  MORVEL_TRY(auto ordered, read_ids(stmt));
  return filter.first_passing(conn, ordered, wanted);
}

Result<std::vector<int64_t>> people_candidates(db::Connection& conn, std::span<const std::string> phrases,
                                               const db::PhotoFilter& filter, uint64_t wanted) {
  MORVEL_TRY(ListFilter gathered, ListFilter::gather(conn, filter, kGatherFew));
  return people_candidates(conn, phrases, gathered, wanted);
}

}  // namespace morvel::search
