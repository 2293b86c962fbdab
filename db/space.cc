#include "db/space.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "db/rows.h"
#include "db/settings.h"

namespace morvel::db {
namespace {

// A PRAGMA name becomes SQL text, so it must be one of these fixed names.
constexpr std::array<std::string_view, 8> kReadablePragmas = {
    "page_size", "page_count", "freelist_count", "auto_vacuum",
    "user_version", "data_version", "journal_mode", "schema_version"};

// Strips the six ASCII whitespace characters from both ends only; any other space stays and makes
// parsing fail.
std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A signed decimal with an optional sign; the error names what is wrong.
Result<int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  // The sign is rebuilt: "+" is dropped and "-" kept, since from_chars takes a leading minus for
  // signed types but no plus.
  std::string normal = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  // Overflow is reported by sign: "-9223372036854775809" is too small, "9223372036854775808" too
  // large.
  if (ec == std::errc::result_out_of_range)
    return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  if (ec != std::errc() || end != normal.data() + normal.size()) return fail("invalid digit found in string");
  return value;
}

// Reached only for types other than INTEGER and TEXT, so REAL and BLOB are spelled out and
// everything else prints as Null; a blob lists its bytes in decimal.
std::string describe_value(const Row& row, int col) {
  switch (row.type(col)) {
    case SQLITE_FLOAT: return "Real(" + std::to_string(row.real(col).value_or(0)) + ")";
    case SQLITE_BLOB: {
      std::string out = "Blob([";
      auto bytes = row.blob(col).value_or(std::vector<uint8_t>{});
      for (size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
      return out + "])";
    }
    default: return "Null";
  }
}

}  // namespace

Result<int64_t> pragma_integer(Connection& conn, std::string_view name) {
  // The name is pasted into SQL text, so anything not in kReadablePragmas is refused before a
  // statement is built.
  if (std::find(kReadablePragmas.begin(), kReadablePragmas.end(), name) == kReadablePragmas.end())
    return fail("PRAGMA " + std::string(name) + " is not one the index reads");
  std::string pragma = "PRAGMA " + std::string(name);
  MORVEL_TRY(auto stmt, conn.prepare(pragma));
  MORVEL_TRY(auto value, first_row(stmt, [&](const Row& row) -> Result<int64_t> {
    switch (row.type(0)) {
      case SQLITE_INTEGER: return row.int64(0);
      case SQLITE_TEXT: {
        MORVEL_TRY(std::string text, row.text(0));
        MORVEL_TRY(int64_t parsed, parse_i64(trim_ascii(text)), pragma + " said " + text);
        return parsed;
      }
      default: return fail(pragma + " said " + describe_value(row, 0));
    }
  }));
  if (!value) return fail("Query returned no rows");
  return *value;
}

Result<SpaceStats> space_stats(Connection& conn) {
  SpaceStats s;
  MORVEL_TRY(s.page_size, pragma_integer(conn, "page_size"));
  MORVEL_TRY(s.page_count, pragma_integer(conn, "page_count"));
  MORVEL_TRY(s.freelist_count, pragma_integer(conn, "freelist_count"));
  MORVEL_TRY(int64_t mode, pragma_integer(conn, "auto_vacuum"));
  // 1 is Full and 2 Incremental; 0 and any other value map to None.
  s.auto_vacuum = mode == 1 ? AutoVacuum::Full : mode == 2 ? AutoVacuum::Incremental : AutoVacuum::None;
  return s;
}

Result<std::optional<CleanupState>> read_cleanup_state(Connection& conn) {
  MORVEL_TRY(auto stored, get_setting(conn, kIndexCleanup));
  if (!stored) return std::optional<CleanupState>();
  // Pieces are split at single spaces; a damaged state counts as no state.
  std::string_view text = *stored;
  // The stored text is "total freed", so "120 30" gives total 120 and freed 30. Text with no space
  // is no state, and anything after a second space is ignored.
  size_t first_end = text.find(' ');
  if (first_end == std::string_view::npos) return std::optional<CleanupState>();
  std::string_view rest = text.substr(first_end + 1);
  std::string_view second = rest.substr(0, rest.find(' '));
  auto total = parse_setting_u64(text.substr(0, first_end));
  auto freed = parse_setting_u64(second);
  // A piece that is empty, as after two spaces in a row, or that is not a plain number makes the
  // whole state absent.
  if (!total || !freed) return std::optional<CleanupState>();
  // The page size is read now rather than stored, so it always describes the index as it is.
  MORVEL_TRY(int64_t page_size, pragma_integer(conn, "page_size"));
  return std::optional<CleanupState>(CleanupState{*total, *freed, page_size});
}

Result<void> record_cleanup_state(Connection& conn, CleanupState& state) {
  MORVEL_TRY(SpaceStats stats, space_stats(conn));
  // A freelist count below one counts as zero, so the cast to unsigned cannot wrap.
  uint64_t free_now = stats.freelist_count > 0 ? static_cast<uint64_t>(stats.freelist_count) : 0;
  // The total never shrinks and always covers the pages free now plus those already freed: total
  // 100, freed 30 and 90 free now give 120. The raised total is left in state for the caller.
  state.total_pages = std::max(state.total_pages, free_now + state.freed_pages);
  return set_setting(conn, kIndexCleanup,
                     std::to_string(state.total_pages) + " " + std::to_string(state.freed_pages));
}

Result<bool> checkpoint_wal(Connection& conn) {
  MORVEL_TRY(auto stmt, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  // The first column of wal_checkpoint's answer is its busy flag; 0 means the checkpoint was not
  // blocked, so true reports it completed.
  MORVEL_TRY(auto busy, first_row(stmt, [](const Row& r) { return r.int64(0); }));
  if (!busy) return fail("Query returned no rows");
  return *busy == 0;
}

}  // namespace morvel::db
