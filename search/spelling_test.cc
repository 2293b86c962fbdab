/*
 * Checks spelling_variant on table words, inflections in both directions and words that must give
 * nothing, and checks that the map holds each spelling once.
 */
#include "search/spelling.h"

#include <gtest/gtest.h>

namespace morvel::search {
namespace {

TEST(SpellingVariant, WordsAndTheirInflections) {
  // "Colour" gives nothing because matching is byte for byte, and "ly" is a bare suffix with no
  // stem.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"colour", "color"},
      {"color", "colour"},
      {"colours", "colors"},
      {"colourful", "colorful"},
      {"favourites", "favorites"},
      {"greys", "grays"},
      {"mums", "moms"},
      {"organising", "organizing"},
      {"organizers", "organisers"},
      {"analysing", "analyzing"},
      {"realisation", "realization"},
      {"realised", "realized"},
      {"organisations", "organizations"},
      {"acknowledgement", "acknowledgment"},
      {"travels", std::nullopt},
      {"specialists", std::nullopt},
      {"photo", std::nullopt},
      {"Colour", std::nullopt},
      {"", std::nullopt},
      {"ly", std::nullopt},
  };
  for (const auto& [word, variant] : cases) EXPECT_EQ(spelling_variant(word), variant) << word;
}

// 322 is twice the 161 pairs, so a word listed twice would make the count smaller.
TEST(SpellingVariant, EveryPairBothWays) { EXPECT_EQ(spelling_count(), 322u); }

}  // namespace
}  // namespace morvel::search
