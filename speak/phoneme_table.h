// The speech model's alphabet: the 115 characters it takes and their input
// ids, and phoneme strings cut to the length it takes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::speak {

// Ids of one run of the model, without the padding id 0 at either end.
inline constexpr std::size_t kMostIds = 508;

// The id of a character; nothing for one outside the table.
std::optional<int64_t> phoneme_id(char32_t c);

// The ids of the table's characters in `phonemes`, in order; other
// characters are dropped.
std::vector<int64_t> phoneme_ids(std::string_view phonemes);

// `phonemes` as runs of at most kMostIds ids each: cut at spaces, and inside
// a word only when the word alone is longer than that. A string within the
// limit is one run, as it is; an empty one is no run.
std::vector<std::string> phoneme_runs(std::string_view phonemes);

}  // namespace morvel::speak
