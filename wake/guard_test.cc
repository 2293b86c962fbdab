#include "wake/guard.h"

#include <gtest/gtest.h>

#include <cmath>

#include "voice/unicode.h"

namespace morvel::wake {
namespace {

std::string text(const std::u32string& form) { return voice::encode_utf8(form); }

TEST(SoundFormTest, LetterToSoundRules) {
  for (auto [word, form] : std::vector<std::pair<std::string, std::string>>{
           {"hello", "hɛlO"}, {"make", "mɑk"}, {"the", "θɛ"}, {"city", "sɪti"}, {"yes", "jɛs"},
           {"queen", "kwin"}, {"box", "bOks"}, {"photo", "fOtO"}, {"church", "ʧuɹʧ"},
           {"computer", "kOmputɛɹ"}, {"tv", "tivi"}, {"nvm", "ɛnviɛm"},
           // Case and anything but letters are ignored; no letters, no form.
           {"TV!", "tivi"}, {"don't", "dOnt"}, {"42", ""}, {"", ""},
           {"watch", "wɑʧ"}, {"sing", "sɪŋ"}, {"w", "dʌbəlju"}, {"morvel", "mOɹvɛl"}, {"tamwy", "tɑmwi"},
       })
    EXPECT_EQ(text(sound_form(word)), form) << word;
}

TEST(SoundDistanceTest, Costs) {
  struct Case {
    std::u32string a, b;
    float distance;
  };
  for (const Case& c : {
           Case{U"b", U"p", 0.3f},        // a voicing pair
           Case{U"b", U"m", 0.6f},        // one place
           Case{U"b", U"k", 0.8f},        // leaving b out is cheaper than changing it
           Case{U"ɑ", U"ɛ", 0.2f},        // two vowels
           Case{U"s", U"", 0.8f},
           Case{U"mOɹvɛl", U"hA|mOɹvɛl|ʃO", 0.0f},  // found whole inside a longer form
           Case{U"", U"anything", 0.0f},
           Case{U"h", U"", 0.3f},
           Case{U"|", U"", 0.35f},
       })
    EXPECT_FLOAT_EQ(sound_distance(c.a, c.b), c.distance) << text(c.a) << " / " << text(c.b);
  EXPECT_FLOAT_EQ(sound_distance(U"ab", U"b"), 0.4f);  // not symmetric
  EXPECT_FLOAT_EQ(sound_distance(U"b", U"ab"), 0.0f);
}

TEST(PhraseGuardTest, BuiltByRule) {
  const PhraseGuard guard = make_phrase_guard("hey computer", {"hey compute her", "hey", ""});
  ASSERT_EQ(guard.targets.size(), 1u);
  EXPECT_EQ(text(guard.targets[0]), "kOmputɛɹ");
  EXPECT_EQ(guard.word_budget, 2u);
  ASSERT_EQ(guard.spelling_forms.size(), 1u);  // empty forms are left out
  EXPECT_EQ(text(guard.spelling_forms[0]), "kOmput|hɛɹ");
  const GuardResult result = guard_accepts(guard, "okay hey computer please");
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.distance, 0.0f);
  EXPECT_EQ(text(heard_sound_form("okay hey computer please", 2)), "kOmputɛɹ|plis");

  // Only greetings: an empty target with a limit of 0 that anything meets.
  const PhraseGuard hello = make_phrase_guard("hey hi okay", {});
  EXPECT_EQ(hello.word_budget, 1u);
  for (const std::string transcript : {"", "what a lovely day", "hey"}) {
    const GuardResult r = guard_accepts(hello, transcript);
    EXPECT_TRUE(r.accepted) << transcript;
    EXPECT_EQ(r.distance, 0.0f);
  }

  const PhraseGuard morvel = make_phrase_guard("hey morvel", {});
  EXPECT_EQ(morvel.word_budget, 3u);
  EXPECT_TRUE(guard_accepts(morvel, "Hey, Morvel!").accepted);
  EXPECT_TRUE(guard_accepts(morvel, "hey marvel show me").accepted);
  EXPECT_FALSE(guard_accepts(morvel, "what a lovely day").accepted);
}

TEST(PhraseGuardTest, TamwyIsDecidedByItsFirstWordOrItsSpellings) {
  const PhraseGuard plain = make_phrase_guard("hey tamwy", {});
  const PhraseGuard enrolled = make_phrase_guard("hey tamwy", {"hey tommy why"});
  for (auto [transcript, accepted] : std::vector<std::pair<std::string, bool>>{
           {"hey tamwy", true}, {"Happy Tamwy!", true}, {"hey tamwi", true},  // one letter away
           {"a hi ty", true}, {"tee", true}, {"tawny", true}, {"pay tamwees", false},
           {"hey there tamwy", false},  // "there" decides, and is none of them
           {"hey hi a tamwy", false},   // a fourth word is never looked at
           {"", false}, {"tomato", false}}) {
    const GuardResult r = guard_accepts(plain, transcript);
    EXPECT_EQ(r.accepted, accepted) << transcript;
    if (accepted) {
      EXPECT_EQ(r.distance, 0.0f) << transcript;
    }
  }
  // With three leading greetings only the spelling forms can decide; the
  // targets never do.
  EXPECT_FALSE(guard_accepts(plain, "hey hi a tommy why").accepted);
  EXPECT_TRUE(guard_accepts(enrolled, "hey hi a tommy why").accepted);
  EXPECT_TRUE(std::isinf(guard_accepts(plain, "hey hi a tommy why").distance));
}

TEST(PhraseGuardTest, MatchingAmongThePhrases) {
  const std::vector<PhraseGuard> guards = {make_phrase_guard("hey morvel", {}), make_phrase_guard("hey there friend", {}),
                                           make_phrase_guard("good there friend", {})};
  HeardPhrase own = match_heard_phrase(guards, "hey morvel", "hey morvel");
  EXPECT_TRUE(own.accepted);
  EXPECT_EQ(own.phrase, "hey morvel");

  // The hit's phrase is refused, another one is heard.
  HeardPhrase other = match_heard_phrase(guards, "hey morvel", "hey there friend");
  EXPECT_TRUE(other.accepted);
  EXPECT_EQ(other.phrase, "hey there friend");  // listed before "good there friend", same distance
  EXPECT_EQ(other.distance, 0.0f);

  HeardPhrase none = match_heard_phrase(guards, "hey morvel", "what a lovely day");
  EXPECT_FALSE(none.accepted);
  EXPECT_EQ(none.phrase, "hey morvel");
  EXPECT_GT(none.distance, 0.5f);

  // A hit phrase without a guard of its own is judged by one made for it.
  EXPECT_TRUE(match_heard_phrase({}, "hey computer", "hey computer").accepted);
}

TEST(LetterWordsTest, SplittingAndGreetings) {
  EXPECT_EQ(split_letter_words("Hey, MORVEL! it's 2024 café"),
            (std::vector<std::string>{"hey", "morvel", "it", "s", "caf"}));
  EXPECT_EQ(drop_greetings("okay hey hi show hey me", 2), (std::vector<std::string>{"show", "hey"}));
  EXPECT_EQ(drop_greetings("hey a hi"), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvel::wake
