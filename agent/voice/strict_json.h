// Reading the stored and configured JSON texts of voice control strictly:
// the plain reader keeps the last of a repeated key, which would let a
// hand-edited or damaged text pass as a different one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.h"

namespace morvel::agent {

// One JSON value that only white space may follow; none when it does not
// parse or any object in it gives a key twice.
std::optional<proto::Json> parse_strict_json(std::string_view text);

// The value as a list of strings; none when it is not an array of strings.
std::optional<std::vector<std::string>> json_text_list(const proto::Json& value);

}  // namespace morvel::agent
