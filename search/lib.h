// The search engine: one call that answers a text and a filter with a page of
// photos, best first, each with why it matched, and says what it understood.
//
//   SearchRequest req{.filter = f, .limit = 10};
//   MORVEL_TRY(SearchOutcome out, run_search(read_only, tower, "beach 2019", req));
//
// A text without free words browses the filter, newest first or in a
// memory's own order, counted exactly; so does one whose free words a date
// phrase only kept ('summer 2019') when there is no content list to search
// them. A text with words gathers the candidate lists, also for corrected
// spellings of unknown words, and fuses them into one ranked answer. The
// engine reads the index only and keeps nothing between searches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/photos.h"
#include "db/sqlite.h"
#include "search/lists.h"
#include "search/parser.h"
#include "search/text_tower.h"
#include "search/types.h"

namespace morvel::search {

// The loaded text tower and when it was last used, under one lock. Search
// fills it and holds the lock for a whole search; the idle release empties it
// after a quiet spell.
struct TextTowerSlot {
  std::mutex mutex;
  std::shared_ptr<TextTower> tower;
  std::chrono::steady_clock::time_point last_use{};
};

struct SearchRequest {
  db::PhotoFilter filter;
  uint64_t limit = 10;
  uint64_t offset = 0;
  Hemisphere hemisphere = Hemisphere::North;  // season words map to months by it
  bool faces_ready = false;                   // the faces pass can run
};

// One photo of the page.
struct FoundPhoto {
  db::PhotoRow row;
  std::vector<MatchReason> why;  // in the order the lists were fused; empty when browsing
  float score = 0;               // fused score; 0 when browsing
};

struct SearchOutcome {
  ParsedQuery query;               // the text as parsed, before it met the filter
  std::vector<FoundPhoto> photos;  // one page, in result order
  uint64_t matched = 0;            // browsing: photos passing the filter; else photos fused
  bool capped = false;             // some list may have been cut at the candidates it gathers
};

// Fewest candidates gathered per list, whatever the page.
inline constexpr uint64_t kMinCandidates = 120;

// How many candidates each list gathers: max(offset + limit, 120), the sum
// saturating instead of wrapping.
uint64_t candidate_cap(uint64_t offset, uint64_t limit);

// The client's filter with what the text says: its dates, and then its
// months, only when the filter has no date bound of its own; its people
// count unless the filter has one; and no people count at all unless faces
// are found in this library.
db::PhotoFilter merged_filter(const db::PhotoFilter& filter, const ParsedQuery& query, bool faces_ready);

// The longest query a search takes: at most this many bytes, and at most
// this many words (runs between Unicode white space). Every list builds one
// condition per word or phrase, and the text list's expression costs the
// square of the words to parse: at these sizes each list answers in
// milliseconds, far inside SQLite's limits. A longer query is refused before
// it is read, whatever its size.
inline constexpr size_t kMaxQueryBytes = 1024;
inline constexpr size_t kMaxQueryWords = 64;

// Refuses a query past the limits above ("the query is too long: ..."), or
// one holding a NUL (the index reads a text or a pattern only up to it: a
// word of a NUL alone would match every name), before anything else reads
// it: callers check it before costly work such as loading a model, and
// `run_search` checks it again.
Result<void> check_query(std::string_view text);

// Answers one query. `tower` may be null: no content list and no spelling
// correction. A query longer than the limits above fails with "the query is
// too long: ..." naming them; the first database error ends the search with
// that error.
Result<SearchOutcome> run_search(db::Connection& conn, const TextTower* tower, std::string_view query,
                                 const SearchRequest& request);

}  // namespace morvel::search
