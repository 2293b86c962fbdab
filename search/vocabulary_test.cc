#include "search/vocabulary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvel::search::tokenizer {
namespace {

using Entries = std::vector<std::pair<std::string, uint32_t>>;

Entries entries_of(const Vocabulary& vocabulary) {
  Entries all;
  for (const auto& [token, id] : vocabulary) all.emplace_back(token, id);
  return all;
}

TEST(VocabularyTest, KeepsEveryTokenThroughGrowth) {
  Vocabulary vocabulary;
  EXPECT_EQ(vocabulary.find("a"), std::nullopt);
  // Far past any first size, without a reservation, so the index is rebuilt many times.
  for (uint32_t i = 0; i < 100'000; ++i) vocabulary.emplace("t" + std::to_string(i), i);
  ASSERT_EQ(vocabulary.size(), 100'000u);
  for (uint32_t i = 0; i < 100'000; i += 997) EXPECT_EQ(vocabulary.find("t" + std::to_string(i)), i);
  EXPECT_EQ(vocabulary.find("t100000"), std::nullopt);
  EXPECT_EQ(vocabulary.find("t"), std::nullopt);
  EXPECT_EQ(vocabulary.find(""), std::nullopt);
}

TEST(VocabularyTest, ATokenAddedTwiceIsKeptOnce) {
  Vocabulary vocabulary;
  vocabulary.reserve(4, 8);
  vocabulary.assign("\u2581sun", 7);
  vocabulary.assign("", 0);  // the empty text is a token like any other
  vocabulary.assign("\u2581sun", 9);  // a later id replaces the earlier
  EXPECT_FALSE(vocabulary.emplace("\u2581sun", 11));  // only adds what is missing
  EXPECT_TRUE(vocabulary.emplace("set", 3));
  EXPECT_EQ(entries_of(vocabulary), (Entries{{"\u2581sun", 9}, {"", 0}, {"set", 3}}));
  EXPECT_EQ(vocabulary.find(""), 0u);

  const Vocabulary listed{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(entries_of(listed), (Entries{{"a", 3}, {"b", 2}}));
}

}  // namespace
}  // namespace morvel::search::tokenizer
