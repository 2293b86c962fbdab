// Reading and writing one row of the index's setting table. An absent key is
// none, which differs from a row holding the empty text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::agent {

Result<std::optional<std::string>> read_setting(db::Connection& conn, std::string_view key);
Result<void> write_setting(db::Connection& conn, std::string_view key, std::string_view value);

}  // namespace morvel::agent
