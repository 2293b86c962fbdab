/*
 * Tests how dictionaries are layered and parsed. Some files are written into a temporary folder
 * that load_dictionaries reads; others go straight through add_dictionary. Each test gets its own
 * fresh folder, so the missing-file cases start empty.
 */
#include "speak/lexicon.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "speak/files.h"
#include "speak/g2p.h"

namespace morvel::speak {
namespace {

class Dictionaries : public ::testing::Test {
 protected:
  void write(std::string_view file, std::string_view text) {
    std::ofstream(dir_.path() / file, std::ios::binary) << text;
  }
  Result<Lexicon> load() { return load_dictionaries(dir_.path().string()); }
  std::string path(std::string_view file) const { return (dir_.path() / file).string(); }

  morvel::testing::TempDir dir_;
};

TEST_F(Dictionaries, GoldOverSilverAndOurNamesOverBoth) {
  write(kSilverDictionary, R"({"tomato": "silver-t", "potato": "silver-p", "Morvel": "silver-m", "x": "silver-x"})");
  // The trailing newline and tab check that whitespace after the object is accepted.
  write(kGoldDictionary, R"({"tomato": "gold-t", "morvel": "gold-m", "TamWy": "gold-tw",
                             "x": 12, "read": {"VBD": "ɹˈɛd", "DEFAULT": "ɹˈid"}})" "\n\t ");
  auto lexicon = load();
  ASSERT_TRUE(lexicon) << lexicon.error().text();
  EXPECT_EQ(lexicon_lookup(*lexicon, "tomato"), "gold-t");
  EXPECT_EQ(lexicon_lookup(*lexicon, "potato"), "silver-p");
  EXPECT_EQ(lexicon_lookup(*lexicon, "read"), "ɹˈid");
  // A gold member that is no entry leaves the silver one be.
  EXPECT_EQ(lexicon_lookup(*lexicon, "x"), "silver-x");
  // MORVEL and TAMWY have no entries of their own, and the built-in phonemes win over gold-m,
  // silver-m and gold-tw.
  for (std::string_view name : {"morvel", "MORVEL", "Morvel"}) EXPECT_EQ(to_phonemes(*lexicon, name), "mˈɔɹvəl");
  for (std::string_view name : {"tamwy", "TamWy", "TAMWY"}) EXPECT_EQ(to_phonemes(*lexicon, name), "tˈæmwi");
}

TEST_F(Dictionaries, MembersThatAreNoEntries) {
  Lexicon lexicon;
  ASSERT_TRUE(lexicon.add_dictionary(R"({"a": null, "b": 1, "c": [], "d": {}, "e": {"DEFAULT": 2},
                                          "f": {"NN": "x"}, "g": true, "h": "ok", "h": "last"})"));
  EXPECT_EQ(lexicon.size(), 1u);
  EXPECT_EQ(lexicon_lookup(lexicon, "h"), "last");  // a repeated member keeps its last value
}

TEST_F(Dictionaries, FailuresNameTheFileOrTheReader) {
  // Both missing: the gold file is read first.
  auto lexicon = load();
  ASSERT_FALSE(lexicon);
  EXPECT_EQ(lexicon.error().text(), "reading " + path(kGoldDictionary) + ": No such file or directory");

  // Once gold exists, the missing silver file is reported next, before either file is parsed.
  write(kGoldDictionary, "{}");
  lexicon = load();
  ASSERT_FALSE(lexicon);
  EXPECT_EQ(lexicon.error().text(), "reading " + path(kSilverDictionary) + ": No such file or directory");

  // Empty text, non-objects, trailing content, an unclosed object and a byte that is not UTF-8 in
  // a string all fail in the parser or in the object check.
  for (std::string_view bad : {"", "[1, 2]", "\"text\"", "{} x", "{\"a\": \"b\"} {}", "{\"a\": \"b\"", "{\"a\": \"\xff\"}"}) {
    write(kSilverDictionary, bad);
    lexicon = load();
    ASSERT_FALSE(lexicon) << bad;
    EXPECT_EQ(lexicon.error().phrase(), "reading a pronouncing dictionary") << bad;
    EXPECT_FALSE(lexicon.error().root().empty()) << bad;
  }
}

// A separator is added only when the folder is non-empty and does not already end in one.
TEST(SpeakFiles, AnEmptyFolderLeavesTheBareName) {
  EXPECT_EQ(in_folder("", "x.json"), "x.json");
  EXPECT_EQ(in_folder("/m", "x.json"), "/m/x.json");
  EXPECT_EQ(in_folder("/m/", "x.json"), "/m/x.json");
}

}  // namespace
}  // namespace morvel::speak
