/*
 * Row's typed column readers. Each checks the type SQLite stored before reading and, instead of
 * converting, returns an error naming the type found, the index and the column's name. Each opt_
 * form treats NULL as nothing before making the same check.
 */
#include "db/rows.h"

#include <sqlite3.h>

namespace morvel::db {

// Any type code outside the four listed, SQLITE_NULL included, reads as "Null".
const char* column_kind_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Builds text such as "Invalid column type Integer at index: 1, name: path", which callers and
// tests match exactly.
Error Row::wrong_type(int col) const {
  return Error(std::string("Invalid column type ") + column_kind_name(type(col)) + " at index: " +
               std::to_string(col) + ", name: " + name(col));
}

Result<int64_t> Row::int64(int col) const {
  if (type(col) != SQLITE_INTEGER) return fail(wrong_type(col));
  return stmt_.column_int64(col);
}

Result<std::optional<int64_t>> Row::opt_int64(int col) const {
  // NULL is checked first, so a NULL never reaches the strict reader and fails; any other wrong
  // type still does.
  if (is_null(col)) return std::optional<int64_t>();
  MORVEL_TRY(int64_t v, int64(col));
  return std::optional<int64_t>(v);
}

Result<double> Row::real(int col) const {
  const int t = type(col);
  // Unlike int64, real also takes an INTEGER and widens it, while int64 rejects a REAL even when
  // it holds a whole number.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail(wrong_type(col));
  return stmt_.column_double(col);
}

Result<std::optional<double>> Row::opt_real(int col) const {
  if (is_null(col)) return std::optional<double>();
  MORVEL_TRY(double v, real(col));
  return std::optional<double>(v);
}

Result<std::string> Row::text(int col) const {
  // A number stored in a text column fails rather than being turned into text.
  if (type(col) != SQLITE_TEXT) return fail(wrong_type(col));
  return stmt_.column_text(col);
}

Result<std::optional<std::string>> Row::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  MORVEL_TRY(std::string v, text(col));
  return std::optional<std::string>(std::move(v));
}

Result<std::vector<uint8_t>> Row::blob(int col) const {
  if (type(col) != SQLITE_BLOB) return fail(wrong_type(col));
  return stmt_.column_blob(col);
}

Result<std::optional<std::vector<uint8_t>>> Row::opt_blob(int col) const {
  if (is_null(col)) return std::optional<std::vector<uint8_t>>();
  MORVEL_TRY(auto v, blob(col));
  return std::optional<std::vector<uint8_t>>(std::move(v));
}

}  // namespace morvel::db
