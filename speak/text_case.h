// Unicode case mapping and character classes for words of any script, as the
// pronouncing dictionaries need them (full mappings: "ß" upper-cases to "SS").
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.h"

namespace morvel::speak {

// Full Unicode lower-casing (root locale). Expects UTF-8.
std::string lower_case(std::string_view text);

// `lower` with its first character upper-cased (full upper-casing, which may
// give more than one character).
std::string capitalised(std::string_view lower);

// Whether the code point has the Unicode Alphabetic property.
bool is_alphabetic(char32_t c);

// Where the last code point of `text` starts (0 for an empty text).
std::size_t last_code_point_start(std::string_view text);

// The last code point of `text`, ignoring any of `skipped` at its end; 0 when
// nothing is left.
char32_t last_code_point(std::string_view text, std::u32string_view skipped = {});

}  // namespace morvel::speak
