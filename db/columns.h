// Typed reads of a result column that refuse a value of the wrong SQL type
// instead of converting it, so a damaged row is an error, never a silent 0 or
// an empty text. NULL is accepted only by the optional forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

// "Integer", "Real", "Text", "Blob" or "Null": the kind name of a column type.
const char* column_kind_name(int sqlite_type);

Result<int64_t> read_int64(const Statement& stmt, int col);
Result<std::optional<int64_t>> read_opt_int64(const Statement& stmt, int col);
Result<double> read_double(const Statement& stmt, int col);
Result<std::string> read_text(const Statement& stmt, int col);
Result<std::optional<std::string>> read_opt_text(const Statement& stmt, int col);
Result<std::vector<uint8_t>> read_blob(const Statement& stmt, int col);
Result<std::optional<std::vector<uint8_t>>> read_opt_blob(const Statement& stmt, int col);

}  // namespace morvel::db
