/*
 * Each reader compares the column's SQLite type with the one it wants. On a mismatch it returns an
 * error that names the kind found, the column index and the column name, instead of letting SQLite
 * convert the value. The optional forms return an empty optional for NULL and otherwise defer to
 * the plain reader, so a NULL given to a plain reader fails as kind Null.
 */
#include "db/columns.h"

#include <sqlite3.h>

namespace morvel::db {
namespace {

// For example: "Invalid column type Text at index: 2, name: size_bytes" when text is found where
// an integer was wanted.
Error wrong_type(const Statement& stmt, int col) {
  return Error(std::string("Invalid column type ") + column_kind_name(stmt.column_type(col)) +
               " at index: " + std::to_string(col) + ", name: " + stmt.column_name(col));
}

}  // namespace

const char* column_kind_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    // Every other code, SQLITE_NULL included, is named Null.
    default: return "Null";
  }
}

Result<int64_t> read_int64(const Statement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_INTEGER) return fail(wrong_type(stmt, col));
  return stmt.column_int64(col);
}

Result<std::optional<int64_t>> read_opt_int64(const Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::optional<int64_t>();
  MORVEL_TRY(int64_t v, read_int64(stmt, col));
  return std::optional<int64_t>(v);
}

// An integer widens to a real, as a REAL column's whole numbers may be stored.
Result<double> read_double(const Statement& stmt, int col) {
  int type = stmt.column_type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(wrong_type(stmt, col));
  return stmt.column_double(col);
}

Result<std::string> read_text(const Statement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_TEXT) return fail(wrong_type(stmt, col));
  return stmt.column_text(col);
}

Result<std::optional<std::string>> read_opt_text(const Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::optional<std::string>();
  MORVEL_TRY(std::string v, read_text(stmt, col));
  return std::optional<std::string>(std::move(v));
}

Result<std::vector<uint8_t>> read_blob(const Statement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_BLOB) return fail(wrong_type(stmt, col));
  return stmt.column_blob(col);
}

Result<std::optional<std::vector<uint8_t>>> read_opt_blob(const Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::optional<std::vector<uint8_t>>();
  MORVEL_TRY(auto v, read_blob(stmt, col));
  return std::optional<std::vector<uint8_t>>(std::move(v));
}

}  // namespace morvel::db
