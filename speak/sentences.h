// A text cut into the sentences that are synthesised one at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvel::speak {

// Cuts after every ".", "!" and "?" (ASCII only, so "3.5" and "..." are cut
// too), trims each piece of Unicode white space and drops the empty ones:
// "Wait... what?" gives "Wait.", ".", ".", "what?".
std::vector<std::string> split_sentences(std::string_view text);

}  // namespace morvel::speak
