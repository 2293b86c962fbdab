// Whether the words that followed a wake phrase were meant for the
// assistant: a request (photo words, a stop phrase, a command word near the
// start, a short phrase of time or colour), nothing (fillers only), or words
// that were not for it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace morvel::wake {

struct NoRequest {};
struct NotForMorvel {};
using Intent = std::variant<NoRequest, std::string, NotForMorvel>;

// The text after the phrase; a request is its words (leading leftovers of
// the phrase dropped) joined by single spaces.
Intent request_intent(std::string_view text);

}  // namespace morvel::wake
