/*
 * Checks clean_transcript against a table of raw inputs and expected outputs, then tests the
 * letter collapsing, word collapsing and bracket stripping on their own for edge cases.
 */
#include "voice/text.h"

#include <gtest/gtest.h>

namespace morvel::voice {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(CleanTranscript, Examples) {
  for (const Case& c : {
           // In the table, "the the the cat" stays because one word needs four copies. The
           // six-word phrase needs only two. "café" matches "CAFÉ" because keys are lower-cased
           // through ICU. "½" survives because it counts as numeric.
           Case{" show me the beach", "show me the beach"},
           Case{"the the the the cat", "the cat"},
           Case{"the the the cat", "the the the cat"},
           Case{"I want I want I want photos", "I want photos"},
           Case{"The the THE the dog", "The dog"},
           Case{"one two three four five six one two three four five six", "one two three four five six"},
           Case{"hahahahahaha", "ha"},
           Case{"wow!!!!!!!", "wow"},
           Case{"nooooooo way", "no way"},
           Case{"[music]", ""},
           Case{"*laughs*", ""},
           Case{"  *laughs*  ", ""},
           Case{"*", ""},
           Case{"show (inaudible) dogs", "show dogs"},
           Case{"show dogs .", "show dogs"},
           Case{"photos from <2019> beach", "photos from beach"},
           Case{"dogs , cats", "dogs, cats"},
           Case{"\u266a \u266a", ""},
           Case{"\u266b cats \u266c", "cats"},
           Case{"open [settings", "open [settings"},
           Case{"[x> mid <y] end", "mid end"},
           Case{"...", ""},
           Case{"2019 photos?", "2019 photos"},
           Case{"caf\u00e9 caf\u00e9 CAF\u00c9 caf\u00e9 au lait", "caf\u00e9 au lait"},
           Case{"\u00bd", "\u00bd"},
           Case{"", ""},
       }) {
    // The input is printed in quotes so leading spaces show when a case fails.
    EXPECT_EQ(clean_transcript(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(CollapseRepeatedLetters, KeepsTextWhoseLowerCaseChangesLength) {
  // U+0130 lower-cases to two characters, so the letters are left alone.
  const std::string text = "\u0130\u0130\u0130\u0130\u0130\u0130\u0130";
  EXPECT_EQ(collapse_repeated_letters(text), text);
  // "AB" matches its lower-cased unit "ab" six times and is kept once as written. The lone " ab"
  // is too short to repeat.
  EXPECT_EQ(collapse_repeated_letters("ABABABABABAB ab"), "AB ab");
}

TEST(CollapseRepeatedWords, PunctuationOnlyWordsNeverCount) {
  // Words of punctuation alone have empty keys, so five copies stay.
  EXPECT_EQ(collapse_repeated_words("- - - - -"), "- - - - -");
  // The apostrophe is part of the key, so "it's" counts as a word, and four copies collapse.
  EXPECT_EQ(collapse_repeated_words("it's it's it's it's"), "it's");
}

TEST(StripDelimited, Cases) {
  struct Strip {
    const char *in, *open, *close, *out;
  };
  // "a [b] c" becomes "a " plus the inserted space plus " c", which is three spaces. For "[a] [b",
  // the pair goes and the unclosed "[" stays.
  for (const Strip& c : {Strip{"a [b] c", "[<", "]>", "a   c"}, Strip{"a [b> c", "[<", "]>", "a   c"},
                         Strip{"a [b c", "[<", "]>", "a [b c"}, Strip{"[a] [b", "[<", "]>", "  [b"},
                         Strip{"x (y) z (w", "(", ")", "x   z (w"}, Strip{"none", "(", ")", "none"}}) {
    EXPECT_EQ(strip_delimited(c.in, c.open, c.close), c.out) << c.in;
  }
}

}  // namespace
}  // namespace morvel::voice
