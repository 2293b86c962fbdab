// British and American spellings of the same word ('colour' and 'color',
// 'organising' and 'organizing'), so a search can look for both.
//
//   spelling_variant("colours")  // "colors"
//
// A fixed table of word pairs, and simple inflections of them made with a
// few suffixes. Words are compared byte for byte: pass them lower-cased.
// Any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvel::search {

// The word's other spelling, or none.
std::optional<std::string> spelling_variant(std::string_view word);

// How many spellings the table knows (both sides of every pair).
size_t spelling_count();

}  // namespace morvel::search
