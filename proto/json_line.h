// A JSON line parsed once with the positions the request decoder reports:
// where each member of the top-level object or array ends, and where it
// closes. Every position is a 1-based byte column on the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "proto/message.h"

namespace morvel::proto {

struct JsonMember {
  std::string key;            // objects only
  std::size_t key_end = 0;    // objects: the column of the key's closing quote
  std::size_t value_end = 0;  // the column of the value's last byte
  Json value;
};

struct JsonLine {
  // The line's value. A top-level object or array is left empty here: its
  // members are in `members`, each once, so a key given twice keeps both.
  Json value;
  // The top-level object's members or the array's items, in line order.
  std::vector<JsonMember> members;
  std::size_t close = 0;  // the column of the top level's closing bracket
};

// Where parsing stopped on a line that holds no JSON value.
struct JsonStop {
  std::size_t line = 1;
  std::size_t column = 0;
  bool eof = false;  // the line ended inside the value
};

// As `parse_json_line` (same failures), with the members' positions; on a
// failure `stop` tells where it stopped.
Result<JsonLine> parse_json_line_members(std::string_view line, JsonStop* stop);

}  // namespace morvel::proto
