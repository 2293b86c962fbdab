// A 32-bit float read from an option's text, as the helpers take their
// numeric options (`--speed`, `--threshold`, `--score`).
//
//   parse_float_text("+0.75");   // 0.75
//   parse_float_text("1e50");    // infinity
//   parse_float_text("fast");    // nothing
#pragma once

#include <optional>
#include <string_view>

namespace morvel {

// An optional "+" or "-", then decimal digits with an optional fraction and
// exponent, or "inf", "infinity" or "nan" in any letter case; no spaces, no
// other character. A number too large for 32 bits reads as infinity, one
// too small as zero, each with its sign. Nothing for any other text.
std::optional<float> parse_float_text(std::string_view text);

}  // namespace morvel
