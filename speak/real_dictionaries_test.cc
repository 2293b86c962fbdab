// The two real pronouncing dictionaries, read from the shared data folder
// where it is present (skipped where it is not): every member of both files
// loads, and ordinary words, words only the silver file holds, heteronyms and
// words that neither file holds come out as the speech model reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "speak/g2p.h"
#include "speak/lexicon.h"

namespace morvel::speak {
namespace {

namespace fs = std::filesystem;

class RealDictionaries : public ::testing::Test {
 protected:
  // Loaded once for the suite: the files are 6 MB of JSON.
  static void SetUpTestSuite() {
    if (fs::is_directory(MORVEL_PRONOUNCING_DIR))
      loaded_ = std::make_unique<Result<Lexicon>>(load_dictionaries(MORVEL_PRONOUNCING_DIR));
  }
  static void TearDownTestSuite() { loaded_.reset(); }

  void SetUp() override {
    if (!loaded_) GTEST_SKIP() << "no pronouncing dictionaries in " << MORVEL_PRONOUNCING_DIR;
    ASSERT_TRUE(*loaded_) << loaded_->error().text();
  }
  static const Lexicon& lexicon() { return **loaded_; }

  static std::unique_ptr<Result<Lexicon>> loaded_;
};
std::unique_ptr<Result<Lexicon>> RealDictionaries::loaded_;

TEST_F(RealDictionaries, EveryMemberOfBothFilesIsAnEntry) {
  // 90,201 gold members (790 of them heteronyms with a "DEFAULT"), 93,361
  // silver ones, one word ("limbic") in both, and our four names.
  EXPECT_EQ(lexicon().size(), 90'201u + 93'361u - 1 + 4);
  EXPECT_EQ(lexicon().find("limbic"), "lˈɪmbɪk");
}

TEST_F(RealDictionaries, WordsAsTheModelReadsThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Ordinary words of the gold file, as written, lower-cased or capitalised.
      {"hello", "həlˈO"},
      {"HELLO", "həlˈO"},
      {"beach", "bˈiʧ"},
      {"library", "lˈIbɹˌɛɹi"},
      {"don't", "dˈOnt"},
      {"AARHUS", "ˈɔɹhˌus"},  // held only capitalised
      // Words only the silver file holds.
      {"photos", "fˈOɾOz"},
      {"beaches", "bˈiʧᵻz"},
      {"waterfalls", "wˈɔɾəɹfˌɔlz"},
      {"walked", "wˈɔkt"},
      // Heteronyms: their "DEFAULT" reading.
      {"read", "ɹˈid"},
      {"live", "lˈIv"},
      {"wind", "wˈɪnd"},
      {"close", "klˈOs"},
      {"record", "ɹˈɛkəɹd"},
      {"object", "ˈɑbʤəkt"},
      // In neither file: a known stem and its ending, else letter by letter.
      {"selfies", "sˈɛlfiz"},
      {"hashtags", "hˈæʃtˌæɡz"},
      {"sunsets", "sˈʌnsˌɛts"},
      {"cameras", "kˈæməɹəz"},
      {"geotagged", "ʤˈiOtˌæɡd"},
      {"photobombed", "fˈOɾObˌɑmd"},
      {"indexed", "ˈɪndˌɛkst"},
      {"xq", "ˈɛks kjˈu"},
      {"zzyzx", "zˈi zˈi wˈI zˈi ˈɛks"},
      // Our own names, which neither file holds.
      {"Morvel", "mˈɔɹvəl"},
      {"TAMWY", "tˈæmwi"},
      // A sentence of them, with a number read as words.
      {"Your library holds 18,450 photos in six folders, and all of them are indexed.",
       "jʊɹ lˈIbɹˌɛɹi hˈOldz ˌAtˈin θˈWzᵊnd fˈɔɹ hˈʌndɹəd fˈɪfti fˈOɾOz ɪn sˈɪks fˈOldəɹz, ænd ˈɔl ʌv ðˌɛm ɑɹ "
       "ˈɪndˌɛkst."},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(to_phonemes(lexicon(), text), want) << text;
}

}  // namespace
}  // namespace morvel::speak
