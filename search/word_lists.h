// The lists that gather_candidates fuses after the content list, each
// finding photos by the query's words in one way, best first, at most
// `wanted` of them that pass the filter.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "search/list_filter.h"
#include "search/lists.h"

namespace morvel::search {

// Recognised text, best FTS5 match first.
Result<std::vector<int64_t>> text_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                       const ListFilter& filter, uint64_t wanted);

// Tags: every word must match some tag; photos carrying fewer tags first,
// then by id.
Result<std::vector<int64_t>> tag_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                      const ListFilter& filter, uint64_t wanted);

// Memory names: every word must match the name of a memory holding the
// photo; newest photo first.
Result<std::vector<int64_t>> memory_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                         const ListFilter& filter, uint64_t wanted);

// File names: every word must be part of the name; newest photo first.
Result<std::vector<int64_t>> name_list(db::Connection& conn, const std::vector<TermGroup>& groups,
                                       const ListFilter& filter, uint64_t wanted);

// The groups that have terms, as LIKE patterns in group and term order.
std::vector<db::SqlValue> like_patterns(const std::vector<TermGroup>& groups);

}  // namespace morvel::search
