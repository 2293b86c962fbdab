#include "speak/g2p.h"

#include <gtest/gtest.h>

#include "speak/sentences.h"
#include "speak/text_case.h"

namespace morvel::speak {
namespace {

// A small dictionary in the files' own form. Number words read as
// themselves in capitals, so a reading shows in the expectations; "eight" is
// missing, and the letters of "eight" are there to show it is not spelled.
Lexicon test_lexicon() {
  Lexicon lexicon;
  std::string json = R"({
    "hello": "həlˈO", "world": "wˈɜɹld", "cat": "kˈæt", "box": "bˈɑks", "stop": "stˈɑp",
    "bake": "bˈAk", "run": "ɹˈʌn", "want": "wˈɑnt", "play": "plˈA", "buzz": "bˈʌz", "dog": "dˈɔɡ",
    "Paris": "pˈæɹɪs", "café": "kæfˈA", "don't": "dˈOnt",
    "read": {"DEFAULT": "ɹˈid", "VBD": "ɹˈɛd"}, "lead": {"NN": "lˈɛd"}, "odd": 5,
    "X": "ˈɛks", "Q": "kjˈu", "E": "ˈi", "I": "ˈI", "G": "ʤˈi", "H": "ˈAʧ", "T": "tˈi")";
  for (std::string_view word :
       {"zero", "one", "two", "three", "four", "five", "six", "seven", "nine", "ten", "eleven", "twelve",
        "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty",
        "forty", "fifty", "sixty", "seventy", "eighty", "ninety", "hundred", "thousand", "million", "billion",
        "trillion"}) {
    std::string upper;
    for (char c : word) upper += static_cast<char>(c - 'a' + 'A');
    json += ", \"" + std::string(word) + "\": \"" + upper + "\"";
  }
  json += "}";
  EXPECT_TRUE(lexicon.add_dictionary(json));
  return lexicon;
}

TEST(ToPhonemes, SentencesToPhonemeStrings) {
  const Lexicon lexicon = test_lexicon();
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Words, marks and their spacing.
      {"Hello, world!", "həlˈO, wˈɜɹld!"},
      {"Hello , world !", "həlˈO, wˈɜɹld!"},
      {"  hello   world  ", "həlˈO wˈɜɹld"},
      {"? !", "?!"},
      {"?!", "?!"},
      {"hello-world", "həlˈO wˈɜɹld"},
      {"\"hello\" (world)", "həlˈO wˈɜɹld"},
      {"", ""},
      {"  -- @@ # ", ""},
      // Lookups: as written, lower-cased, capitalised; entries with variants.
      {"HELLO", "həlˈO"},
      {"paris PARIS", "pˈæɹɪs pˈæɹɪs"},
      {"CAFÉ", "kæfˈA"},
      {"read", "ɹˈid"},
      {"don't", "dˈOnt"},
      {"it’s", "ˈI tˈi"},  // the typographic apostrophe separates words
      // Endings on known stems.
      {"cats cat's cats'", "kˈæts kˈæts kˈæts"},
      {"boxes", "bˈɑksᵻz"},
      {"buzzes dogs", "bˈʌzᵻz dˈɔɡz"},
      {"stopped baked wanted played", "stˈɑpt bˈAkt wˈɑntᵻd plˈAd"},
      {"running baking", "ɹˈʌnɪŋ bˈAkɪŋ"},
      {"Cats", "kˈæts"},
      // Unknown words are spelled by their ASCII letters; unknown letters
      // and words without any give nothing.
      {"xq", "ˈɛks kjˈu"},
      {"lead", "ˈi"},  // an entry without "DEFAULT" is no entry: spelled
      {"odd", ""},
      {"x3", "ˈɛks THREE"},
      {"xqé", "ˈɛks kjˈu"},
      // Numbers.
      {"0", "ZERO"},
      {"20", "TWENTY"},
      {"105", "ONE HUNDRED FIVE"},
      {"1000000", "ONE MILLION"},
      {"1,234", "ONE THOUSAND TWO HUNDRED THIRTY FOUR"},
      {"1,2345", "TWELVE THOUSAND THREE HUNDRED FORTY FIVE"},
      {"5,cat", "FIVE, kˈæt"},
      {"5, 6", "FIVE, SIX"},
      {"18", "EIGHTEEN"},
      {"8 cats", "kˈæts"},  // a number word the dictionary lacks is left out, never spelled
      {"123456789012345678901", ""},  // beyond 64 bits: digits without letters
      // Separators stop after 15 digits: 16 digits, a comma, and 0.
      {"1,234,567,000,000,000,000",
       "ONE THOUSAND TWO HUNDRED THIRTY FOUR TRILLION FIVE HUNDRED SIXTY SEVEN BILLION, ZERO"},
      {"18446744073709551615",
       "EIGHTEEN MILLION FOUR HUNDRED FORTY SIX THOUSAND SEVEN HUNDRED FORTY FOUR TRILLION SEVENTY THREE BILLION "
       "SEVEN HUNDRED NINE MILLION FIVE HUNDRED FIFTY ONE THOUSAND SIX HUNDRED FIFTEEN"},
  };
  for (const auto& [sentence, phonemes] : cases) EXPECT_EQ(to_phonemes(lexicon, sentence), phonemes) << sentence;
}

TEST(ToPhonemes, EndingsFollowTheLastSound) {
  struct Case {
    std::string_view stem, plural, past;
  };
  const Case cases[] = {
      {"bˈʌs", "bˈʌsᵻz", "bˈʌst"},    {"ɹˈoʊz", "ɹˈoʊzᵻz", "ɹˈoʊzd"}, {"fˈɪʃ", "fˈɪʃᵻz", "fˈɪʃt"},
      {"ʤˈʌʤ", "ʤˈʌʤᵻz", "ʤˈʌʤd"},  {"wˈɑʧ", "wˈɑʧᵻz", "wˈɑʧt"},    {"lˈæf", "lˈæfs", "lˈæft"},
      {"bˈæθ", "bˈæθs", "bˈæθt"},     {"nˈid", "nˈidz", "nˈidᵻd"},     {"wˈeɪt", "wˈeɪts", "wˈeɪtᵻd"},
      {"plˈA", "plˈAz", "plˈAd"},     {"bˈɑsː", "bˈɑsːᵻz", "bˈɑsːt"}, {"ɡˈaɪdˈ", "ɡˈaɪdˈz", "ɡˈaɪdˈᵻd"},
      {"", "z", "d"},                 {"ˈ", "ˈz", "ˈd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plural_ending(c.stem), c.plural) << c.stem;
    EXPECT_EQ(past_ending(c.stem), c.past) << c.stem;
  }
}

TEST(NumberWords, ReadWithoutAndOrHyphens) {
  auto said = [](uint64_t n) {
    std::string text;
    for (std::string_view w : number_words(n)) text += (text.empty() ? "" : " ") + std::string(w);
    return text;
  };
  EXPECT_EQ(said(0), "zero");
  EXPECT_EQ(said(7), "seven");
  EXPECT_EQ(said(40), "forty");
  EXPECT_EQ(said(999), "nine hundred ninety nine");
  EXPECT_EQ(said(1'001), "one thousand one");
  EXPECT_EQ(said(100'000'010), "one hundred million ten");
  EXPECT_EQ(said(2'000'000'000'000), "two trillion");
  EXPECT_EQ(said(999'999'999'999'999), "nine hundred ninety nine trillion nine hundred ninety nine billion "
                                       "nine hundred ninety nine million nine hundred ninety nine thousand "
                                       "nine hundred ninety nine");
}

TEST(SplitSentences, CutsAfterEachStopMark) {
  using Sentences = std::vector<std::string>;
  const std::pair<std::string_view, Sentences> cases[] = {
      {"Hello there. How are you?  Fine", {"Hello there.", "How are you?", "Fine"}},
      {"Wait... what?", {"Wait.", ".", ".", "what?"}},
      {"It is 3.5 km", {"It is 3.", "5 km"}},
      {"Stop! Go!\n", {"Stop!", "Go!"}},
      {"\u3000Tab\ted.\u00a0", {"Tab\ted."}},  // Unicode white space is trimmed
      {"No stop at the end", {"No stop at the end"}},
      {"", {}},
      {" \t\n ", {}},
  };
  for (const auto& [text, sentences] : cases) EXPECT_EQ(split_sentences(text), sentences) << text;
}

TEST(TextCase, FullUnicodeMappings) {
  EXPECT_EQ(lower_case("HeLLo"), "hello");
  EXPECT_EQ(lower_case("ÀÉÎ"), "àéî");
  EXPECT_EQ(lower_case("ΣΟΦΟΣ"), "σοφος");  // final sigma
  EXPECT_EQ(capitalised("hello"), "Hello");
  EXPECT_EQ(capitalised("ßtraße"), "SStraße");  // one character may become two
  EXPECT_EQ(capitalised("éa"), "Éa");
  EXPECT_EQ(capitalised(""), "");
}

}  // namespace
}  // namespace morvel::speak
