// The person's own searches: the history of queries run (newest first, at most
// 100, type-ahead steps folded away) and searches saved under a name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// How many queries the history keeps.
inline constexpr int64_t QUERY_HISTORY_LIMIT = 100;
// Longest saved-search name, in characters.
inline constexpr size_t SAVED_SEARCH_NAME_LIMIT = 80;

struct HistoryEntry {
  std::string query;
  int64_t used_at = 0;  // unix seconds
};

struct SavedSearch {
  std::string name;    // unique without regard to case
  std::string query;
  std::string filter;  // the client's filter JSON, stored and handed back unread
  int64_t saved_at = 0;
};

Result<std::vector<HistoryEntry>> recent_queries(Connection& conn, int64_t limit);

// Remembers a query run at `now` (unix seconds), its words re-joined by single
// spaces; an empty query is not remembered. Shorter prefixes of it used in the
// last minute (typed on the way to it) are dropped, and only the newest 100
// are kept. All or nothing.
Result<void> remember_query(Connection& conn, std::string_view text, int64_t now);

// Forgets a query, matched without regard to case; answers the rows deleted.
Result<int64_t> forget_query(Connection& conn, std::string_view text);
Result<int64_t> clear_query_history(Connection& conn);

Result<std::vector<SavedSearch>> list_saved_searches(Connection& conn);
// Saves (or replaces, matching the name without regard to case) a search;
// answers the name as stored.
Result<std::string> save_search(Connection& conn, std::string_view name, std::string_view query,
                                std::string_view filter, int64_t saved_at);
Result<int64_t> forget_saved_search(Connection& conn, std::string_view name);

}  // namespace morvel::db
