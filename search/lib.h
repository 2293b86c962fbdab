// The search engine's interface: one call that answers a query and a filter
// with a page of photos, best first, and says what it understood.
//
//   SearchRequest req{.filter = f, .limit = 10};
//   MORVEL_TRY(SearchOutcome out, run_search(read_only, tower, "beach 2019", req));
//
// For now the engine only applies the filter and lists the photos that pass it,
// newest first, without reading the query or giving match reasons; the query
// parser, the candidate lists and their fusion fill the same interface later.
#pragma once

#include <chrono>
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
#include "proto/service_types.h"

namespace morvel::search {

using Hemisphere = proto::Hemisphere;

// The tokenizer and text model that embed a query's words; made by the
// model-loading code.
struct TextTower;

// The loaded text tower and when it was last used, under one lock. Search
// fills it and holds the lock for a whole search; the idle release empties it
// after a quiet spell.
struct TextTowerSlot {
  std::mutex mutex;
  std::shared_ptr<TextTower> tower;
  std::chrono::steady_clock::time_point last_use{};
};

// Why a photo matched; the codes are those clients see by name.
enum class MatchReason : uint8_t { Content = 0, Text = 1, Tag = 2, Face = 3, Place = 4, Colour = 5, Name = 6, Memory = 7 };

struct SearchRequest {
  db::PhotoFilter filter;
  uint64_t limit = 10;
  uint64_t offset = 0;
  Hemisphere hemisphere = Hemisphere::North;  // season words map to months by it
  bool faces_ready = false;                   // the faces pass can run
};

struct SearchHit {
  db::PhotoRow row;
  std::vector<MatchReason> reasons;
  float score = 0;
};

struct SearchOutcome {
  std::vector<SearchHit> hits;  // one page, best first
  uint64_t matched = 0;         // fused hits before paging
  bool capped = false;          // matched reached the candidates gathered per list
  std::optional<int32_t> year;
  std::string when;  // the date phrase understood; empty for none
  std::vector<uint32_t> months;
  std::optional<uint32_t> people;
  std::optional<std::string> colour;
};

// Fewest candidates gathered per list, whatever the page.
inline constexpr uint64_t kMinCandidates = 120;

// How many candidates each list gathers: max(offset + limit, 120), the sum
// saturating instead of wrapping.
uint64_t candidate_cap(uint64_t offset, uint64_t limit);

// Answers one query. `tower` may be null (no content matching).
Result<SearchOutcome> run_search(db::Connection& conn, const TextTower* tower, std::string_view query,
                                 const SearchRequest& request);

}  // namespace morvel::search
