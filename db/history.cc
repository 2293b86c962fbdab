/*
 * Keeps the query history and the saved searches in two tables. remember_query runs three
 * statements in one transaction: it drops recent shorter prefixes of the query, upserts the query
 * with the next sequence number, then trims the table to the newest QUERY_HISTORY_LIMIT by that
 * number. recent_queries reads rows back in the same sequence order. Saved searches are upserted
 * by name after their name and query are normalized by join_words.
 */
#include "db/history.h"

#include "db/names.h"
#include "db/rows.h"

namespace morvel::db {

Result<std::vector<HistoryEntry>> recent_queries(Connection& conn, int64_t limit) {
  // Ordered by seq, not used_at, so two queries remembered in the same second still come back in
  // the order they were remembered.
  MORVEL_TRY(auto stmt, conn.prepare("SELECT query, used_at FROM query_history ORDER BY seq DESC LIMIT ?1"));
  stmt.bind(1, limit);
  return collect_rows(stmt, [](const Row& r) -> Result<HistoryEntry> {
    MORVEL_TRY(std::string query, r.text(0));
    MORVEL_TRY(int64_t used_at, r.int64(1));
    return HistoryEntry{std::move(query), used_at};
  });
}

Result<void> remember_query(Connection& conn, std::string_view text, int64_t now) {
  std::string query = join_words(text);
  if (query.empty()) return {};
  // The three statements stand or fall together: a failure after the prefix
  // delete must not lose the type-ahead rows without storing the query.
  MORVEL_TRY(auto tx, Transaction::begin(conn));
  {
    // Removes rows used within the last 60 seconds whose text is a shorter, case-insensitive
    // prefix of the new query. For example, remembering "beach" removes "be" used ten seconds
    // earlier but keeps "bead" and an old "be".
    MORVEL_TRY(auto stmt, conn.prepare(
                              "DELETE FROM query_history WHERE used_at >= ?2 AND length(query) < length(?1) "
                              "AND lower(substr(?1, 1, length(query))) = lower(query)"));
    stmt.bind(1, std::string_view(query)).bind(2, now - 60);
    MORVEL_TRY_VOID(stmt.run());
  }
  {
    // seq becomes one past the current maximum, and a conflicting row takes that new seq too, so a
    // repeated query moves to the top while uses counts its repeats.
    MORVEL_TRY(auto stmt, conn.prepare(
                              "INSERT INTO query_history (query, used_at, seq) VALUES (?1, ?2, "
                              "(SELECT coalesce(max(seq), 0) + 1 FROM query_history))\n"
                              "    ON CONFLICT (query) DO UPDATE SET query = excluded.query, "
                              "used_at = excluded.used_at, seq = excluded.seq, uses = uses + 1"));
    stmt.bind(1, std::string_view(query)).bind(2, now);
    MORVEL_TRY_VOID(stmt.run());
  }
  {
    // This runs after the insert, so the new query is counted. At 101 rows, the row with the
    // lowest seq is deleted.
    MORVEL_TRY(auto stmt, conn.prepare(
                              "DELETE FROM query_history WHERE query NOT IN "
                              "(SELECT query FROM query_history ORDER BY seq DESC LIMIT ?1)"));
    stmt.bind(1, QUERY_HISTORY_LIMIT);
    MORVEL_TRY_VOID(stmt.run());
  }
  return tx.commit();
}

Result<int64_t> forget_query(Connection& conn, std::string_view text) {
  MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM query_history WHERE query = ?1"));
  stmt.bind(1, text);
  MORVEL_TRY_VOID(stmt.run());
  return conn.changes();
}

Result<int64_t> clear_query_history(Connection& conn) {
  MORVEL_TRY_VOID(conn.execute("DELETE FROM query_history"));
  return conn.changes();
}

Result<std::vector<SavedSearch>> list_saved_searches(Connection& conn) {
  MORVEL_TRY(auto stmt,
             conn.prepare("SELECT name, query, filter, saved_at FROM saved_search ORDER BY name COLLATE NOCASE"));
  return collect_rows(stmt, [](const Row& r) -> Result<SavedSearch> {
    MORVEL_TRY(std::string name, r.text(0));
    MORVEL_TRY(std::string query, r.text(1));
    MORVEL_TRY(std::string filter, r.text(2));
    MORVEL_TRY(int64_t saved_at, r.int64(3));
    return SavedSearch{std::move(name), std::move(query), std::move(filter), saved_at};
  });
}

Result<std::string> save_search(Connection& conn, std::string_view name, std::string_view query,
                                std::string_view filter, int64_t saved_at) {
  std::string stored_name = join_words(name);
  if (stored_name.empty()) return fail("a saved search needs a name");
  // The limit is in characters by char_count, not bytes, so a multibyte name may be longer in
  // bytes.
  if (char_count(stored_name) > SAVED_SEARCH_NAME_LIMIT)
    return fail("a saved search's name is at most " + std::to_string(SAVED_SEARCH_NAME_LIMIT) + " characters");
  std::string stored_query = join_words(query);
  // A blank filter is stored as "{}", so the emptiness check below sees one form for "no filter".
  std::string stored_filter = trim_white(filter).empty() ? std::string("{}") : std::string(filter);
  if (stored_query.empty() && trim_white(stored_filter) == "{}")
    return fail("there is nothing to save in an empty search");
  MORVEL_TRY(auto stmt, conn.prepare(
                            "INSERT INTO saved_search (name, query, filter, saved_at) VALUES (?1, ?2, ?3, ?4)\n"
                            "    ON CONFLICT (name) DO UPDATE SET name = excluded.name, query = excluded.query, "
                            "filter = excluded.filter, saved_at = excluded.saved_at"));
  stmt.bind(1, std::string_view(stored_name))
      .bind(2, std::string_view(stored_query))
      .bind(3, std::string_view(stored_filter))
      .bind(4, saved_at);
  MORVEL_TRY_VOID(stmt.run());
  // Returns the normalized name, which may differ in spacing from the name passed in.
  return stored_name;
}

Result<int64_t> forget_saved_search(Connection& conn, std::string_view name) {
  MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM saved_search WHERE name = ?1"));
  stmt.bind(1, name);
  MORVEL_TRY_VOID(stmt.run());
  return conn.changes();
}

}  // namespace morvel::db
