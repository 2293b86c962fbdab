#include "speak/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvel::speak {
namespace {

Result<SpeakOptions> parse(std::vector<std::string_view> args) { return parse_speak_options(args); }

TEST(SpeakOptions, ValuesRepeatsAndMissingValues) {
  auto o = parse({"--models", "/m", "--runtime", "/r", "--text", "hi", "--speed", "1.5", "--report-played",
                  "--wav", "out.wav"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->models, "/m");
  EXPECT_EQ(o->runtime, "/r");
  EXPECT_EQ(o->text, "hi");
  EXPECT_EQ(o->speed, 1.5f);
  EXPECT_TRUE(o->report_played);
  EXPECT_EQ(o->wav, "out.wav");
  EXPECT_FALSE(o->tone);

  // A value is the next argument whatever it is: the text "--tone", no chime.
  o = parse({"--text", "--tone"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->text, "--tone");
  EXPECT_FALSE(o->tone);

  // "  " is a text like any other; choosing prepared mode is the program's.
  o = parse({"--text", "  "});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->text, "  ");

  // The last one wins, and a last option without its value leaves the default.
  o = parse({"--wav", "a.wav", "--wav"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->wav, std::nullopt);
  o = parse({"--speed", "2", "--speed", "fast"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->speed, 1.0f);
  o = parse({"--speed", "2", "--speed"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->speed, 1.0f);
  o = parse({"--models"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->models, "");
}

TEST(SpeakOptions, UnknownArgumentsAreRefusedByTheirExactText) {
  for (std::string_view arg : {"-t", "--Tone", "--TEXT", "--tone=1", "hello", "", "--report"}) {
    auto o = parse({"--tone", arg});
    ASSERT_FALSE(o) << arg;
    EXPECT_EQ(o.error().text(), "unknown argument " + std::string(arg));
  }
}

TEST(SpeakOptions, SpeedIsANumberFromHalfToTwiceElseOne) {
  const std::pair<std::string_view, float> cases[] = {
      {"1.5", 1.5f}, {"0.5", 0.5f}, {"2", 2.0f}, {"+0.75", 0.75f}, {"1e0", 1.0f},
      // Unreadable, out of range or not finite: what would reach the model as
      // a zero, negative or NaN speed.
      {"fast", 1.0f}, {"", 1.0f}, {"0", 1.0f}, {"-1", 1.0f}, {"0.49", 1.0f}, {"2.01", 1.0f},
      {"nan", 1.0f}, {"inf", 1.0f}, {"1.5 ", 1.0f}, {" 1.5", 1.0f}, {"1.5x", 1.0f}};
  for (const auto& [text, speed] : cases) EXPECT_EQ(parse_speed(text), speed) << text;
}

TEST(SpeakThreads, VariableOrHalfTheProcessors) {
  struct Case {
    const char* variable;
    long online;
    int threads;
  };
  const Case cases[] = {
      // Unset: half the processors, 1 to 4; 2 when unknown.
      {nullptr, 1, 1}, {nullptr, 3, 1}, {nullptr, 4, 2}, {nullptr, 5, 2}, {nullptr, 6, 3},
      {nullptr, 8, 4}, {nullptr, 16, 4}, {nullptr, 0, 2}, {nullptr, -1, 2},
      // Set: taken as it stands from 0 (the runtime's choice) to 64.
      {"+3", 8, 3}, {"0", 8, 0}, {"64", 8, 64}, {"007", 8, 7},
      // Anything else gives the default, silently.
      {"-1", 8, 4}, {"3 ", 8, 4}, {" 3", 8, 4}, {"", 8, 4}, {"+", 8, 4}, {"-", 8, 4},
      {"12345678901234567890", 8, 4}, {"99999999999999999999", 8, 4}, {"65", 8, 4}, {"4294967297", 8, 4},
      {"3x", 8, 4}, {"\xff", 8, 4}};
  for (const Case& c : cases)
    EXPECT_EQ(speak_threads(c.variable, c.online), c.threads)
        << (c.variable ? c.variable : "(unset)") << " with " << c.online << " processors";
}

}  // namespace
}  // namespace morvel::speak
