// Stepping through a statement's rows: one helper per shape of answer, each
// reading a row through `Row` (db/sqlite.h), the one typed way to read a
// column.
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
