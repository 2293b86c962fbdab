// The candidate lists of a search and their fusion. Each list finds photos in
// one way (recognised text, tags, memory names, file names, people's names,
// place names, dominant colour) and ranks them best first; `fuse_list` turns
// list positions into one score per photo by reciprocal rank and remembers
// why each photo matched.
//
//   FusionMap map;
//   MORVEL_TRY_VOID(gather_candidates(conn, tower, query, filter, wanted, map, 1.0f));
//   MORVEL_TRY(auto ids, place_candidates(conn, query_phrases(words), filter, wanted));
//   fuse_list(map, ids, MatchReason::Place, 1.0f);
//
// Every list applies the search's filter before its LIMIT, so a list cut at
// `wanted` holds `wanted` photos that pass the filter; the engine gathers the
// filter once (ListFilter) for all its lists, and the forms taking a
// PhotoFilter gather it for the one list. Lists read the index only; a
// database error ends the list with that error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "core/error.h"
#include "db/photos.h"
#include "db/sqlite.h"
#include "scan/colour.h"
#include "search/list_filter.h"
#include "search/types.h"

namespace morvel::search {

struct TextTower;

// One fused photo: its reasons in the order first added, and its score.
struct SearchHit {
  int64_t photo_id = 0;
  std::vector<MatchReason> reasons;
  float score = 0;

  bool operator==(const SearchHit&) const = default;
};

// A fused photo's reasons, each at most once: there are eight kinds.
using MatchReasons = absl::InlinedVector<MatchReason, 8>;
struct Fused {
  MatchReasons reasons;
  float score = 0;
};
// Every photo the search found, by id. Held flat, with no allocation per
// photo: a page deep in an answer fuses lists of a hundred thousand photos.
using FusionMap = absl::flat_hash_map<int64_t, Fused>;

// Adds weight / (i + 61) to the photo at position i of `ids` (best first),
// in 32-bit floats, and its reason unless the photo already has it.
void fuse_list(FusionMap& map, std::span<const int64_t> ids, MatchReason reason, float weight);

// The alternative terms of one query word: the word lower-cased, then its
// other spelling when it has one.
using TermGroup = std::vector<std::string>;
TermGroup term_group(std::string_view word);

struct CandidateQuery {
  std::vector<TermGroup> groups;  // one per query word, in order
  std::string text;               // the text the content list embeds
};

// Fuses, in this order, the content list (with a tower that has a model;
// its failure is logged and the list left out), the text, tag and memory
// lists at weight `w`, and the file-name list at 0.5 × w.
Result<void> gather_candidates(db::Connection& conn, const TextTower* tower, const CandidateQuery& query,
                               const ListFilter& filter, uint64_t wanted, FusionMap& map, float w);
Result<void> gather_candidates(db::Connection& conn, const TextTower* tower, const CandidateQuery& query,
                               const db::PhotoFilter& filter, uint64_t wanted, FusionMap& map, float w);

// Every run of one, two and three consecutive words, each joined by single
// spaces: 'a b c' gives a, a b, a b c, b, b c, c.
std::vector<std::string> query_phrases(std::span<const std::string> words);

// Photos showing people whose name is one of the phrases, most of the named
// people first.
Result<std::vector<int64_t>> people_candidates(db::Connection& conn, std::span<const std::string> phrases,
                                               const ListFilter& filter, uint64_t wanted);
Result<std::vector<int64_t>> people_candidates(db::Connection& conn, std::span<const std::string> phrases,
                                               const db::PhotoFilter& filter, uint64_t wanted);

// Photos whose place names one of the phrases, the narrowest place level
// first (district, town, city, region, country).
Result<std::vector<int64_t>> place_candidates(db::Connection& conn, std::span<const std::string> phrases,
                                              const ListFilter& filter, uint64_t wanted);
Result<std::vector<int64_t>> place_candidates(db::Connection& conn, std::span<const std::string> phrases,
                                              const db::PhotoFilter& filter, uint64_t wanted);

// The buckets searched beside a colour's own bucket, nearest first.
std::span<const uint8_t> colour_neighbours(uint8_t bucket);

// Photos by dominant colour: the colour's own bucket before its neighbours,
// then by coverage times closeness. `exact` (a hex code) measures closeness
// by OKLab distance, else by hue alone. The list tests thousands of rows per
// bucket, so it gathers more of the filter's conditions (ListFilter::widen).
Result<std::vector<int64_t>> colour_candidates(db::Connection& conn, scan::PackedRgb colour, bool exact,
                                               ListFilter& filter, uint64_t wanted);
Result<std::vector<int64_t>> colour_candidates(db::Connection& conn, scan::PackedRgb colour, bool exact,
                                               const db::PhotoFilter& filter, uint64_t wanted);

}  // namespace morvel::search
