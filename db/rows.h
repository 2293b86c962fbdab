// Reading a statement's rows: one way to read a column, typed and refusing a
// value of another SQL type (a damaged row is an error, never a silent 0 or
// an empty text; NULL only where the optional form says so), and one helper
// per shape of answer that steps through the rows.
//
//   MORVEL_TRY(auto stmt, conn.prepare("SELECT name, count FROM tag"));
//   MORVEL_TRY(auto tags, collect_rows(stmt, [](const Row& r) -> Result<Tag> {
//     MORVEL_TRY(auto name, r.text(0));
//     MORVEL_TRY(auto count, r.int64(1));
//     return Tag{name, count};
//   }));
//   MORVEL_TRY(std::optional<int64_t> id, first_row(stmt, [](const Row& r) { return r.int64(0); }));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// The current row of a statement. Valid only until the statement steps again.
class Row {
 public:
  explicit Row(const Statement& stmt) : stmt_(stmt) {}

  Result<int64_t> int64(int col) const;
  Result<std::optional<int64_t>> opt_int64(int col) const;
  // A whole number widens to a real, as a REAL column's whole values may be
  // stored as integers.
  Result<double> real(int col) const;
  Result<std::optional<double>> opt_real(int col) const;
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::vector<uint8_t>> blob(int col) const;
  Result<std::optional<std::vector<uint8_t>>> opt_blob(int col) const;

  // For readers that take more than one storage class: SQLITE_INTEGER,
  // SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int col) const { return stmt_.column_type(col); }
  bool is_null(int col) const { return stmt_.column_is_null(col); }
  int count() const { return stmt_.column_count(); }
  std::string name(int col) const { return stmt_.column_name(col); }

 private:
  Error wrong_type(int col) const;
  const Statement& stmt_;
};

// "Integer", "Real", "Text", "Blob" or "Null": the kind name of a storage class.
const char* column_kind_name(int sqlite_type);

namespace rows_detail {
template <typename F>
using RowResult = std::invoke_result_t<F&, const Row&>;
template <typename F>
using RowValue = typename RowResult<F>::value_type;
}  // namespace rows_detail

// Every row read by `read` (const Row& -> Result<T>), in order; the first
// failure, of a step or of a read, stops and is the result.
template <typename F>
Result<std::vector<rows_detail::RowValue<F>>> collect_rows(Statement& stmt, F read) {
  std::vector<rows_detail::RowValue<F>> out;
  for (;;) {
    MORVEL_TRY(bool more, stmt.step());
    if (!more) return out;
    MORVEL_TRY(auto value, read(Row(stmt)));
    out.push_back(std::move(value));
  }
}

// The first row read by `read`, or nothing when there is no row. The
// statement is not stepped further.
template <typename F>
Result<std::optional<rows_detail::RowValue<F>>> first_row(Statement& stmt, F read) {
  using T = rows_detail::RowValue<F>;
  MORVEL_TRY(bool any, stmt.step());
  if (!any) return std::optional<T>();
  MORVEL_TRY(T value, read(Row(stmt)));
  return std::optional<T>(std::move(value));
}

// Calls `visit` (const Row& -> Result<void>) for every row, in order; the
// first failure stops.
template <typename F>
Result<void> for_each_row(Statement& stmt, F visit) {
  for (;;) {
    MORVEL_TRY(bool more, stmt.step());
    if (!more) return {};
    MORVEL_TRY_VOID(visit(Row(stmt)));
  }
}

}  // namespace morvel::db
