#include "search/text_tower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>

#include "core/testing/temp_dir.h"
#include "search/testing/text_models.h"

namespace morvel::search {
namespace {

using scan::testing::LogRecorder;

// Euclidean length, summed in float; a normalised embedding should come out within 1e-5 of 1.
float length(const std::vector<float>& v) { return std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0f)); }

// The ids given are 1, 2, … given, so each id holds its position plus one and the tail shows which
// ids were kept. With 65 ids, ids 1..64 are copied and the last is overwritten with kTruncatedId,
// giving the tail 62, 63, 1.
TEST(QueryIdsTest, MakesExactlySixtyFourIds) {
  struct Case {
    size_t given;
    std::vector<int64_t> expected_tail;  // the last ids of the 64
  };
  const Case cases[] = {
      {64, {62, 63, 64}},  // all kept as they are
      {65, {62, 63, 1}},   // the 64th becomes the truncation mark
      {3, {0, 0, 0}},      // padded
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> ids(c.given);
    std::iota(ids.begin(), ids.end(), 1u);
    const std::vector<int64_t> out = query_ids(ids);
    ASSERT_EQ(out.size(), kQueryIds) << c.given;
    EXPECT_EQ(std::vector<int64_t>(out.end() - 3, out.end()), c.expected_tail) << c.given;
    // Every case starts with id 1, which shows that ids are placed from the front and padding only
    // follows them.
    EXPECT_EQ(out[0], 1) << c.given;
  }
  const std::vector<int64_t> three = query_ids(std::vector<uint32_t>{5, 6, 7});
  // Of the 64 places, 3 hold 5, 6 and 7, and the other 61 hold kPaddingId.
  EXPECT_EQ(std::count(three.begin(), three.end(), 0), 61);
}

class TextTowerTest : public ::testing::Test {
 protected:
  // Results are checked with EXPECT rather than ASSERT so that the helper can still return a
  // value. Callers ASSERT on the pointer it returns.
  std::shared_ptr<TextTower> tower(int values = 768) {
    auto models = testing::stand_in_text_models(dir_.path() / std::to_string(values), values);
    EXPECT_TRUE(models) << models.error().text();
    auto t = load_text_tower(*models);
    EXPECT_TRUE(t);
    return t;
  }
  // Gives an empty vector on failure, so a later comparison fails visibly instead of reading an
  // error as values.
  std::vector<float> embed(const TextTower& t, std::string_view text) {
    auto e = embed_query(t, text);
    EXPECT_TRUE(e) << text << ": " << e.error().text();
    return e ? *e : std::vector<float>{};
  }

  morvel::testing::TempDir dir_;
};

// embed_query lower-cases the text before encoding, so every casing must give bit-identical
// vectors, while a different word must not.
TEST_F(TextTowerTest, EmbedsQueriesAsUnitVectorsCaseBlind) {
  auto t = tower();
  ASSERT_TRUE(t);
  const auto sunset = embed(*t, "sunset");
  ASSERT_EQ(sunset.size(), 768u);
  EXPECT_NEAR(length(sunset), 1.0f, 1e-5f);
  EXPECT_EQ(embed(*t, "Sunset"), sunset);
  EXPECT_EQ(embed(*t, "SUNSET"), sunset);
  EXPECT_NE(embed(*t, "beach"), sunset);
  // The tokenizer's words reach spelling correction.
  std::vector<std::string> words;
  for (const KnownWord& k : t->known_words) words.push_back(k.word);
  std::ranges::sort(words);
  // known_words_from keeps only word-start tokens of at least three lower-case letters, so these
  // four are all the sample vocabulary offers.
  EXPECT_EQ(words, (std::vector<std::string>{"bea", "beach", "sun", "sunset"}));
  EXPECT_EQ(t->token_id("\u2581beach"), sample_tokenizer::kBeach);
}

// About 8 MiB of repeated words is far longer than what prefix_for_ids keeps. Equal embeddings
// show that the text past that cut cannot change the ids the model reads.
TEST_F(TextTowerTest, AQueryOfMegabytesUsesItsFirstSixtyFourIds) {
  auto t = tower();
  ASSERT_TRUE(t);
  std::string sixty_four, huge;
  for (int i = 0; i < 64; ++i) sixty_four += "sunset ";
  // Reserving first keeps the loop from reallocating the buffer as it grows.
  huge.reserve(8 << 20);
  while (huge.size() < (8u << 20)) huge += "sunset ";
  EXPECT_EQ(embed(*t, huge), embed(*t, sixty_four));
}

TEST_F(TextTowerTest, RefusesWhatItCannotEmbed) {
  auto t = tower();
  ASSERT_TRUE(t);
  // trim_unicode_space treats each of these as empty.
  for (std::string_view blank : {"", " \t\n", "\u3000"}) {
    auto e = embed_query(*t, blank);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "nothing to search for");
  }
  // A blank text is refused before anything else looks at it.
  const TextTower words_only = text_tower_from_vocabulary({{"\u2581beach", 1}});
  EXPECT_EQ(embed_query(words_only, " ").error().text(), "nothing to search for");
  EXPECT_FALSE(embed_query(words_only, "beach"));

  // The 128-wide model loads and runs, and then fails the width check against kValues.
  auto narrow = tower(128);
  ASSERT_TRUE(narrow);
  auto e = embed_query(*narrow, "sunset");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "text tower returned 128 dimensions, expected 768");
}

// First the tokenizer is missing, which gives null with no log line at all. Then it holds cut-off
// JSON: each of the two loads logs its own ERROR naming the tokenizer's path, because
// load_text_tower keeps nothing between calls.
TEST_F(TextTowerTest, LoadsOnlyWhatIsThereAndSaysWhyNot) {
  auto models = testing::stand_in_text_models(dir_.path() / "models");
  ASSERT_TRUE(models) << models.error().text();
  ASSERT_TRUE(scan::init_inference_runtime());  // its own INFO line comes before the recorders
  const auto tokenizer = *models / std::string(kTokenizerFile);
  std::filesystem::remove(tokenizer);
  {
    LogRecorder log;
    EXPECT_FALSE(load_text_tower(*models));
    EXPECT_TRUE(log.lines().empty());
  }
  std::ofstream(tokenizer) << "{\"model\": ";
  LogRecorder log;
  EXPECT_FALSE(load_text_tower(*models));
  EXPECT_FALSE(load_text_tower(*models));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, LogLevel::Error);
    EXPECT_EQ(line.message, "the text tower would not load");
    EXPECT_NE(line.fields.find("loading tokenizer " + tokenizer.string() + ": "), std::string::npos) << line.fields;
  }
}

// The tokenizer and the model load at the same time; what is wrong with the
// model is the error when the tokenizer loads, and the tokenizer's when
// both are wrong, as when they loaded one after the other.
TEST_F(TextTowerTest, AModelThatWillNotLoadIsNamedAfterTheTokenizer) {
  // Each case writes the model's bytes and possibly a broken tokenizer, then expects one ERROR
  // that names the file whose failure open_tower reports.
  struct Case {
    const char* name;
    std::string model;       // the model file's bytes
    bool tokenizer_fine;
    std::string error_from;  // which file the error names first
  };
  const Case cases[] = {
      {"garbage model", "not a model", true, "loading model "},
      {"empty model", "", true, "loading model "},
      {"both wrong", "not a model", false, "loading tokenizer "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto models = testing::stand_in_text_models(dir_.path() / c.name);
    ASSERT_TRUE(models) << models.error().text();
    ASSERT_TRUE(scan::init_inference_runtime());  // its own INFO line comes before the recorder
    const auto model = *models / std::string(kTextModel), tokenizer = *models / std::string(kTokenizerFile);
    // Truncating and writing an empty string leaves a zero-byte model file.
    std::ofstream(model, std::ios::trunc) << c.model;
    // A lone brace is unterminated JSON, so the tokenizer fails to parse.
    if (!c.tokenizer_fine) std::ofstream(tokenizer, std::ios::trunc) << "{";
    LogRecorder log;
    EXPECT_FALSE(load_text_tower(*models));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The expected prefix names the tokenizer whenever it is broken, because open_tower checks the
    // tokenizer's result before the session's.
    const std::string named = c.error_from + (c.tokenizer_fine ? model : tokenizer).string() + ": ";
    EXPECT_NE(lines[0].fields.find(named), std::string::npos) << lines[0].fields;
  }
}

}  // namespace
}  // namespace morvel::search
