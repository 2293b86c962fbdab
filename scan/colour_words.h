// The English colour words a person may type or say ("teal", "reddish",
// "greys") and the colour each stands for.
#pragma once

#include <optional>
#include <string_view>

#include "scan/colour.h"

namespace morvel::scan {

struct ColourWord {
  std::string_view word;  // the table's own spelling
  PackedRgb rgb = 0;
};

// The colour of a word: trimmed of white space and lower-cased (A to Z only),
// then looked up as it is, else without a trailing "ish" (pinkish), else
// without a trailing "s" or "y" (greys, bluey), else as a table word followed
// by "dish" (reddish). None for a word the table does not know.
std::optional<ColourWord> colour_from_word(std::string_view text);

}  // namespace morvel::scan
