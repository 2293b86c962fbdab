#include "search/lib.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "core/utf8.h"
#include "db/names.h"
#include "search/browse.h"
#include "search/correction.h"
#include "search/list_sql.h"

namespace morvel::search {
namespace {

constexpr float kCorrectedWeight = 0.45f;
constexpr float kColourWeight = 0.6f;

int64_t now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(), 0);
}

CandidateQuery candidate_query(const std::vector<std::string>& words) {
  CandidateQuery q;
  for (const std::string& w : words) {
    q.groups.push_back(term_group(w));
    q.text += (q.text.empty() ? "" : " ") + w;
  }
  return q;
}

// Every list of the words road fused into one map, in the order that is
// also the order of each photo's reasons.
Result<FusionMap> fuse_every_list(db::Connection& conn, const TextTower* tower, const ParsedQuery& parsed,
                                  const db::PhotoFilter& filter, uint64_t wanted) {
  // The word lists look for the words without the punctuation typed around
  // them ('paris,' finds Paris); the content list reads the text as typed.
  // A season or month word that a date phrase kept is left to the content
  // list: the date filter already holds it, and requiring it of a tag or of
  // the text read in a photo would lose 'beach' in 'beach summer 2019'.
  const bool by_content = tower && tower->session;
  const std::vector<std::string> free_words = split_words(parsed.text);
  std::vector<std::string> typed;
  for (size_t i = 0; i < free_words.size(); ++i) {
    if (!by_content && std::ranges::find(parsed.date_words, i) != parsed.date_words.end()) continue;
    if (std::string_view bare = trim_punctuation(free_words[i]); !bare.empty()) typed.emplace_back(bare);
  }
  std::vector<std::string> words;
  words.reserve(typed.size());
  for (const std::string& w : typed) words.push_back(db::lower_case(w));

  // The filter is gathered once for every list of the search, as far as
  // its most demanding list (the colour list's) wants it.
  MORVEL_TRY(ListFilter lists_filter,
             ListFilter::gather(conn, filter, parsed.colour ? kGatherMany : kGatherFew));
  FusionMap map;
  CandidateQuery query = candidate_query(words);
  query.text = parsed.text;
  MORVEL_TRY_VOID(gather_candidates(conn, tower, query, lists_filter, wanted, map, 1.0f));
  if (tower && !words.empty()) {
    MORVEL_TRY(Correction corrected, correct_spelling(conn, *tower, words));
    if (corrected.changed) {
      log_event(LogLevel::Debug, "morvel_search", "also searching a corrected spelling",
                {field("words", words.size())});
      MORVEL_TRY_VOID(gather_candidates(conn, tower, candidate_query(corrected.words), lists_filter, wanted, map,
                                        kCorrectedWeight));
    }
  }

  const std::vector<std::string> phrases = query_phrases(typed);
  MORVEL_TRY(auto people, people_candidates(conn, phrases, lists_filter, wanted));
  fuse_list(map, people, MatchReason::Face, 1.0f);
  MORVEL_TRY(auto places, place_candidates(conn, phrases, lists_filter, wanted));
  fuse_list(map, places, MatchReason::Place, 1.0f);
  if (const auto& colour = parsed.colour) {
    MORVEL_TRY(auto coloured, colour_candidates(conn, colour->rgb, colour->exact, lists_filter, wanted));
    fuse_list(map, coloured, MatchReason::Colour, kColourWeight);
  }
  return map;
}

// A fused photo's place in the answer: highest score first, then lowest id.
struct Ranked {
  float score = 0;
  int64_t photo_id = 0;
  bool operator<(const Ranked& other) const {
    return score != other.score ? score > other.score : photo_id < other.photo_id;
  }
};

// The hits from position `offset`, at most `limit`, in answer order. Only
// the page is sorted, the hits before it only told apart from it, and only
// the page's hits take their reasons: a deep page fuses a hundred thousand.
std::vector<SearchHit> page_hits(const FusionMap& map, uint64_t offset, uint64_t limit) {
  std::vector<Ranked> ranked;
  ranked.reserve(map.size());
  for (const auto& [id, fused] : map) ranked.push_back(Ranked{fused.score, id});
  const auto first = ranked.begin() + static_cast<long>(std::min<uint64_t>(offset, ranked.size()));
  const auto end = first + static_cast<long>(std::min<uint64_t>(limit, static_cast<uint64_t>(ranked.end() - first)));
  if (first != ranked.begin() && first != ranked.end()) std::nth_element(ranked.begin(), first, ranked.end());
  std::partial_sort(first, end, ranked.end());
  std::vector<SearchHit> hits;
  hits.reserve(static_cast<size_t>(end - first));
  for (auto it = first; it != end; ++it) {
    const MatchReasons& why = map.at(it->photo_id).reasons;
    hits.push_back(SearchHit{it->photo_id, std::vector<MatchReason>(why.begin(), why.end()), it->score});
  }
  return hits;
}

// The rows of the page's hits only. A photo deleted since it was fused is
// left out of the page, though it was counted.
Result<std::vector<FoundPhoto>> read_page(db::Connection& conn, std::vector<SearchHit>& hits) {
  std::vector<int64_t> ids;
  ids.reserve(hits.size());
  for (const SearchHit& hit : hits) ids.push_back(hit.photo_id);
  MORVEL_TRY(auto rows, db::photo_rows(conn, ids));
  // The rows come in the order of the ids asked for, missing ones skipped.
  std::vector<FoundPhoto> page;
  page.reserve(rows.size());
  size_t hit = 0;
  for (db::PhotoRow& row : rows) {
    while (hit < hits.size() && hits[hit].photo_id != row.id) ++hit;
    if (hit == hits.size()) break;
    page.push_back(FoundPhoto{std::move(row), std::move(hits[hit].reasons), hits[hit].score});
  }
  return page;
}

}  // namespace

// The bytes first, so a text of megabytes costs no more than its length.
Result<void> check_query(std::string_view text) {
  const std::string limits = "a search takes at most " + std::to_string(kMaxQueryWords) + " words and " +
                             std::to_string(kMaxQueryBytes) + " bytes; shorten it and search again";
  if (text.size() > kMaxQueryBytes)
    return fail("the query is too long (" + std::to_string(text.size()) + " bytes): " + limits);
  if (const size_t words = split_unicode_words(text).size(); words > kMaxQueryWords)
    return fail("the query is too long (" + std::to_string(words) + " words): " + limits);
  if (text.find('\0') != std::string_view::npos) return fail("the query holds a NUL character; remove it and search again");
  return {};
}

uint64_t candidate_cap(uint64_t offset, uint64_t limit) {
  uint64_t end =
      offset > std::numeric_limits<uint64_t>::max() - limit ? std::numeric_limits<uint64_t>::max() : offset + limit;
  return std::max(end, kMinCandidates);
}

db::PhotoFilter merged_filter(const db::PhotoFilter& filter, const ParsedQuery& query, bool faces_ready) {
  db::PhotoFilter merged = filter;
  if (!merged.captured_from && !merged.captured_to) {
    merged.captured_from = query.captured_from;
    merged.captured_to = query.captured_to;
    if (merged.months.empty()) merged.months = query.months;
  }
  if (!merged.face_count) merged.face_count = query.people;
  if (!faces_ready) merged.face_count.reset();
  return merged;
}

Result<SearchOutcome> run_search(db::Connection& conn, const TextTower* tower, std::string_view text,
                                 const SearchRequest& request) {
  MORVEL_TRY_VOID(check_query(text));
  SearchOutcome out;
  out.query = parse_query(text, now_seconds(), request.hemisphere == Hemisphere::South);
  const db::PhotoFilter filter = merged_filter(request.filter, out.query, request.faces_ready);
  // Without the content list, a word kept only for its date ('summer' of
  // 'summer 2019') has no list to be found in: the date filter answers alone.
  const bool by_content = tower && tower->session;
  if (trim_unicode_space(out.query.text).empty() || (only_date_words(out.query) && !by_content))
    return browse(conn, filter, request, std::move(out));

  const uint64_t wanted = candidate_cap(request.offset, request.limit);
  MORVEL_TRY(FusionMap map, fuse_every_list(conn, tower, out.query, filter, wanted));
  out.matched = map.size();
  out.capped = out.matched >= wanted;
  std::vector<SearchHit> hits = page_hits(map, request.offset, request.limit);
  MORVEL_TRY(out.photos, read_page(conn, hits));
  return out;
}

}  // namespace morvel::search
