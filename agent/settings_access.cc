/*
 * Reads and writes one setting by key, each with a single prepared statement; a key with no row
 * reads as none.
 */
#include "agent/settings_access.h"

namespace morvel::agent {

Result<std::optional<std::string>> read_setting(db::Connection& conn, std::string_view key) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT value FROM setting WHERE key = ?"));
  stmt.bind(1, key);
  MORVEL_TRY(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

Result<void> write_setting(db::Connection& conn, std::string_view key, std::string_view value) {
  // In SQLite, ON CONFLICT(key) needs a unique constraint on key, and excluded.value is the value
  // this insert tried to write.
  MORVEL_TRY(auto stmt, conn.prepare(
                            "INSERT INTO setting (key, value) VALUES (?1, ?2) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  stmt.bind(1, key).bind(2, value);
  return stmt.run();
}

}  // namespace morvel::agent
