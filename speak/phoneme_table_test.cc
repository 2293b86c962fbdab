#include "speak/phoneme_table.h"

#include <gtest/gtest.h>

#include <set>

namespace morvel::speak {
namespace {

TEST(PhonemeTable, CharactersAndIds) {
  const std::pair<char32_t, int64_t> known[] = {
      {U'$', 0}, {U' ', 16}, {U'a', 43}, {U'z', 68}, {U'ɡ', 92}, {U'ˈ', 156}, {U'ˌ', 157}, {U'ː', 158}, {U'ᵻ', 177},
      {U'ɹ', 123}, {U'ʧ', 133}, {U'“', 14}, {U'…', 10}};
  for (const auto& [c, id] : known) EXPECT_EQ(phoneme_id(c), id) << static_cast<uint32_t>(c);
  // ASCII g, apostrophes and digits are not the model's.
  for (char32_t c : {U'g', U'\'', U'0', U'9', U'B', U'-', U'\n', U'’', U'\uFFFD'}) EXPECT_EQ(phoneme_id(c), std::nullopt);

  // 115 characters with distinct ids, all below 178.
  std::set<int64_t> ids;
  for (char32_t c = 0; c < 0x20000; ++c)
    if (auto id = phoneme_id(c)) {
      EXPECT_LT(*id, 178);
      ids.insert(*id);
    }
  EXPECT_EQ(ids.size(), 115u);
}

TEST(PhonemeTable, OutsideCharactersAreDroppedBeforeCounting) {
  EXPECT_EQ(phoneme_ids("həlˈO, g'9"), (std::vector<int64_t>{50, 83, 54, 156, 31, 3, 16}));
  EXPECT_TRUE(phoneme_ids("").empty());
  EXPECT_TRUE(phoneme_ids("g'0-").empty());
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PhonemeTable, LongStringsAreCutIntoRunsTheModelTakes) {
  EXPECT_TRUE(phoneme_runs("").empty());
  const std::string fits = repeated("ə", 508);
  EXPECT_EQ(phoneme_runs(fits), std::vector<std::string>{fits});
  // Characters outside the table do not count.
  const std::string fits_with_others = fits + "gg''";
  EXPECT_EQ(phoneme_runs(fits_with_others), std::vector<std::string>{fits_with_others});

  // Words of 99 ids: five and their four spaces make 499, a sixth would not fit.
  const std::string word = repeated("a", 99);
  std::string sentence = word;
  for (int i = 1; i < 12; ++i) sentence += " " + word;
  const std::vector<std::string> runs = phoneme_runs(sentence);
  ASSERT_EQ(runs.size(), 3u);
  for (const std::string& run : runs) {
    EXPECT_LE(phoneme_ids(run).size(), kMostIds);
    EXPECT_FALSE(run.starts_with(' ') || run.ends_with(' '));
  }
  EXPECT_EQ(runs[0] + " " + runs[1] + " " + runs[2], sentence);

  // One word longer than a run is cut inside it; nothing is lost.
  const std::string long_word = repeated("ɪ", 1200);
  const std::vector<std::string> cut = phoneme_runs("ab " + long_word + " cd");
  std::string joined;
  for (const std::string& run : cut) {
    EXPECT_LE(phoneme_ids(run).size(), kMostIds);
    joined += run;
  }
  // Only the space between the first two words went with a cut.
  EXPECT_EQ(joined, "ab" + long_word + " cd");
}

}  // namespace
}  // namespace morvel::speak
