#include "speak/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/testing/scoped_env.h"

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

TEST(SpeakOptions, SpeedIsWhateverReadsAsAFloatElseOne) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::pair<std::string_view, float> cases[] = {
      {"1.5", 1.5f}, {"0.5", 0.5f}, {"2", 2.0f}, {"+0.75", 0.75f}, {"1e0", 1.0f},
      // Any value that reads goes to the model as it stands.
      {"0", 0.0f}, {"-1", -1.0f}, {"0.49", 0.49f}, {"2.01", 2.01f}, {"5", 5.0f},
      {"inf", kInf}, {"nan", std::numeric_limits<float>::quiet_NaN()},
      // Unreadable: 1.0.
      {"fast", 1.0f}, {"", 1.0f}, {"1.5 ", 1.0f}, {" 1.5", 1.0f}, {"1.5x", 1.0f}, {"+-1", 1.0f}};
  for (const auto& [text, speed] : cases) EXPECT_THAT(parse_speed(text), ::testing::NanSensitiveFloatEq(speed)) << text;
}

TEST(SpeakThreads, VariableOrHalfTheProcessors) {
  struct Case {
    const char* variable;
    long online;
    uint64_t threads;
  };
  const Case cases[] = {
      // Unset: half the processors, 1 to 4; 2 when unknown.
      {nullptr, 1, 1}, {nullptr, 3, 1}, {nullptr, 4, 2}, {nullptr, 5, 2}, {nullptr, 6, 3},
      {nullptr, 8, 4}, {nullptr, 16, 4}, {nullptr, 0, 2}, {nullptr, -1, 2},
      // Set: taken as it stands, 0 (the runtime's choice) included, up to 64 bits.
      {"+3", 8, 3}, {"0", 8, 0}, {"64", 8, 64}, {"007", 8, 7}, {"65", 8, 65}, {"4294967297", 8, 4294967297},
      {"18446744073709551615", 8, 18446744073709551615u},
      // Anything else gives the default, silently.
      {"-1", 8, 4}, {"3 ", 8, 4}, {" 3", 8, 4}, {"", 8, 4}, {"+", 8, 4}, {"-", 8, 4},
      {"18446744073709551616", 8, 4}, {"99999999999999999999", 8, 4}, {"3x", 8, 4}, {"\xff", 8, 4}};
  for (const Case& c : cases)
    EXPECT_EQ(speak_threads(c.variable, c.online), c.threads)
        << (c.variable ? c.variable : "(unset)") << " with " << c.online << " processors";
}

// The runtime counts its threads in an int: a count past that is refused
// with the step's words rather than cut down to something else.
TEST(SpeakThreads, ACountPastTheRuntimesReachIsRefused) {
  {
    morvel::testing::ScopedEnv threads("MORVEL_SPEAK_THREADS", "2147483647");
    auto taken = speak_threads_here();
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, 2147483647);
  }
  morvel::testing::ScopedEnv threads("MORVEL_SPEAK_THREADS", "2147483648");
  auto refused = speak_threads_here();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "setting inference threads: 2147483648 threads is more than the runtime can take");
}

}  // namespace
}  // namespace morvel::speak
