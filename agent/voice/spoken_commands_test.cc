#include "agent/voice/spoken_commands.h"

#include <gtest/gtest.h>

#include <array>

namespace morvel::agent {
namespace {

using Kind = SpokenCommand::Kind;

// 2024-09-15 12:00 UTC: "last summer" is the summer of 2024.
constexpr int64_t kNow = 1726401600;

const std::vector<std::string> kDefaultPhrases = {"hey morvel", "hey tamwy"};

std::string describe(const SpokenCommand& c) {
  return std::string(spoken_command_label(c.kind)) + " \"" + c.text + "\"";
}

struct Case {
  std::string_view spoken;
  Kind kind;
  std::string_view text;
};

void expect_commands(std::span<const Case> cases, const std::vector<std::string>& phrases) {
  for (const Case& c : cases) {
    const SpokenCommand got = parse_spoken_command(c.spoken, phrases, kNow);
    EXPECT_EQ(describe(got), describe({c.kind, std::string(c.text)})) << "spoken: " << c.spoken;
  }
}

TEST(ParseSpokenCommand, SpokenTextsGiveTheirCommands) {
  const Case cases[] = {
      // What people typically say.
      {"Hey Morvel, could you show me the timeline, please?", Kind::Open, "timeline"},
      {"hey morvle stop", Kind::StopSpeaking, ""},
      {"Only show me photos from last summer", Kind::FilterDate, "last summer"},
      {"filter by pictures of cats", Kind::Search, "filter by pictures of cats"},
      {"Find me pictures of the beach", Kind::Search, "the beach"},
      {"show me cats", Kind::Search, "cats"},
      {"please", Kind::Search, ""},
      {"Turn off the microphone, please", Kind::StopListening, ""},
      // Case and punctuation of ASCII letters do not matter.
      {"STOP!", Kind::StopSpeaking, ""},
      {"That's enough.", Kind::StopSpeaking, ""},
      {"Thats enough", Kind::StopSpeaking, ""},
      // One wake phrase, only at the start.
      {"stop hey morvel", Kind::Search, "stop hey morvel"},
      {"hey tamwy hey morvel stop", Kind::Search, "hey morvel stop"},
      {"hey tam wee, go to sleep", Kind::StopListening, ""},
      // Courtesy: one opening, every trailing "please".
      {"open settings please please", Kind::OpenSettings, ""},
      {"please open settings", Kind::OpenSettings, ""},
      {"could you stop listening for me", Kind::StopListening, ""},
      {"please could you stop", Kind::Search, "could you stop"},
      // Views, and openings that name none.
      {"show the memories", Kind::Open, "memories"},
      {"show the", Kind::Search, "show the"},
      {"go to morvel studio", Kind::Open, "studio"},
      {"switch to morvel", Kind::Open, "search"},
      {"open the suggested memories", Kind::Open, "suggestions"},
      // Date filters need words the search parser reads as a date.
      // A bare month is no date to the search parser; after "in" it is.
      {"just show taken in june", Kind::FilterDate, "june"},
      {"only show photos in may", Kind::FilterDate, "may"},
      {"just show june", Kind::Search, "just show june"},
      {"just show cats", Kind::Search, "just show cats"},
      {"narrow it to the ones from 2019", Kind::FilterDate, "2019"},
      {"only show photos", Kind::Search, "only show photos"},
      // Searches.
      {"search for", Kind::Search, "search for"},
      {"I'm looking for my dog", Kind::Search, "dog"},
      {"look up photos", Kind::Search, "look up photos"},
      {"dogs in the snow", Kind::Search, "dogs in the snow"},
      // Anything at all is a command.
      {"", Kind::Search, ""},
      {"?!  ...", Kind::Search, ""},
      {"\xff\xfe show\xc0me cats", Kind::Search, "cats"},
      // Letters beyond ASCII are words and keep their case.
      {"Zeig mir Äpfel, bitte", Kind::Search, "zeig mir Äpfel bitte"},
      {"find café—crème", Kind::Search, "café crème"},
      {"find ２０１９年の写真", Kind::Search, "２０１９年の写真"},
  };
  expect_commands(cases, kDefaultPhrases);
}

TEST(ParseSpokenCommand, OnlyWakePhrasesAsNormalisedTextCanMatch) {
  // A stored phrase with capitals or punctuation never equals normalised
  // text; one in lower case is stripped like the built-in ones, without
  // their mishearings.
  const std::vector<std::string> stored = {"Hey Computer", "ok, box", "hey pal"};
  const Case cases[] = {
      {"hey computer stop", Kind::Search, "hey computer stop"},
      {"ok box stop", Kind::Search, "ok box stop"},
      {"Hey pal, stop", Kind::StopSpeaking, ""},
      {"hey morvel stop", Kind::Search, "hey morvel stop"},
  };
  expect_commands(cases, stored);
}

TEST(ParseSpokenCommand, ReadsDateWordsAgainstTheClock) {
  const SpokenCommand c = parse_spoken_command("only show me photos from today", kDefaultPhrases);
  EXPECT_EQ(describe(c), describe({Kind::FilterDate, "today"}));
}

TEST(StripPhrasePrefix, LongestPhraseFollowedByASpaceOrNothing) {
  constexpr std::array<std::string_view, 3> phrases = {"show", "show me", "go"};
  struct Strip {
    std::string_view text;
    std::optional<std::string_view> rest;
  };
  const Strip cases[] = {
      {"show me cats", "cats"},
      {"show me", ""},
      {"show mercy", "mercy"},
      {"show", ""},
      {"shower", std::nullopt},
      {"show\u00a0cats", std::nullopt},  // only a plain space ends a phrase
      {"show\tcats", std::nullopt},
      {"show \u3000\t cats ", "cats "},  // the rest loses its leading white space
      {"go  ", ""},
      {"sho", std::nullopt},
      {"", std::nullopt},
  };
  for (const Strip& c : cases) EXPECT_EQ(strip_phrase_prefix(c.text, phrases), c.rest) << "text: " << c.text;
  EXPECT_EQ(strip_phrase_prefix("show me", {}), std::nullopt);
}

TEST(WakePhraseVariants, BuiltInPhrasesBringTheirMishearingsInPlace) {
  const std::vector<std::string> stored = {"hey tamwy", "Hey Morvel", "hey  morvel", "hey morvel"};
  const std::vector<std::string> expected = {
      "hey tamwy", "hey tammy", "hey tamway", "hey t m", "hey tm", "hey tam wee", "hey tamtam", "hi tamwy",
      "Hey Morvel", "hey  morvel",
      "hey morvel", "hey morvle", "hey morvl", "hey morrvel", "hey murvel", "hi morvel", "a morvel"};
  EXPECT_EQ(wake_phrase_variants(stored), expected);
  EXPECT_TRUE(wake_phrase_variants({}).empty());
}

}  // namespace
}  // namespace morvel::agent
