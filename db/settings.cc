/*
 * Reads and writes the setting key-value table through prepared statements and derives typed
 * settings from it. The faces switch falls back to earlier face work when unset, and the thumbnail
 * cap is parsed by parse_setting_u64.
 */
#include "db/settings.h"

#include <charconv>

#include "db/rows.h"

namespace morvel::db {

Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key) {
  MORVEL_TRY(auto stmt, conn.prepare("SELECT value FROM setting WHERE key = ?1"));
  stmt.bind(1, key);
  // r.text is strict, so a setting row whose value is stored as anything but text is an error, not
  // a value.
  return first_row(stmt, [](const Row& r) { return r.text(0); });
}

Result<void> set_setting(Connection& conn, std::string_view key, std::string_view value) {
  // The ON CONFLICT upsert needs a unique constraint on key and keeps one row per key; ?2 is bound
  // once and used in both branches.
  MORVEL_TRY(auto stmt, conn.prepare("INSERT INTO setting (key, value) VALUES (?1, ?2)\n"
                                     "         ON CONFLICT (key) DO UPDATE SET value = ?2"));
  stmt.bind(1, key).bind(2, value);
  return stmt.run();
}

Result<void> delete_setting(Connection& conn, std::string_view key) {
  MORVEL_TRY(auto stmt, conn.prepare("DELETE FROM setting WHERE key = ?1"));
  stmt.bind(1, key);
  return stmt.run();
}

Result<bool> faces_find_enabled(Connection& conn) {
  MORVEL_TRY(auto stored, get_setting(conn, kFacesFind));
  // Only the exact text "1" turns faces on; "true", " 1" and empty text all turn it off.
  if (stored.has_value()) return stored.value_or("") == "1";
  // A failing query means "not decided yet", which is off.
  auto any = conn.query_int64("SELECT EXISTS (SELECT 1 FROM photo WHERE faced_at IS NOT NULL)");
  // With nothing stored, any photo already through the faces pass turns it on.
  return any && any->value_or(0) != 0;
}

std::optional<uint64_t> parse_setting_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The digit check runs before from_chars so that signs and spaces are rejected here. That leaves
  // from_chars to fail only on overflow, as with "18446744073709551616".
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<uint64_t> thumbnail_cap(Connection& conn) {
  MORVEL_TRY(auto stored, get_setting(conn, kThumbnailsCap));
  if (!stored) return uint64_t{0};
  return parse_setting_u64(*stored).value_or(0);
}

}  // namespace morvel::db
