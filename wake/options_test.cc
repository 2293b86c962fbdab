#include "wake/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace morvel::wake {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

WakeOptions parsed(std::vector<std::string_view> args) {
  WakeOptions options;
  std::optional<UsageError> refused = parse_wake_options(args, options);
  EXPECT_FALSE(refused) << refused->detail;
  return options;
}

TEST(WakeOptionsTest, SpotterSettingsAndTheirDefaults) {
  struct Case {
    std::vector<std::string_view> args;
    float threshold, score;
    int32_t paths;
  };
  for (const Case& c : {
           Case{{}, 0.25f, 1.0f, 4},
           Case{{"--guard", "w.bin"}, 0.1f, 2.0f, 8},
           Case{{"--threshold", "0.4", "--score", "+1.5", "--paths", "+6"}, 0.4f, 1.5f, 6},
           Case{{"--threshold", ".5", "--score", "3e0", "--paths", "2"}, 0.5f, 3.0f, 2},
           // Values that do not read keep the default, which --guard alone decides.
           Case{{"--threshold", "x", "--score", "", "--paths", "4.0"}, 0.25f, 1.0f, 4},
           Case{{"--threshold", "x", "--guard", "w.bin", "--paths", "many"}, 0.1f, 2.0f, 8},
           // Values that read are the spotter's to judge, as they stand.
           Case{{"--paths", "0", "--guard", "w.bin"}, 0.1f, 2.0f, 0},
           Case{{"--threshold", "nan", "--score", "-inf"}, kNan, -kInf, 4},
           // A decimal past a float's range reads as infinity; paths past 32 bits do not read.
           Case{{"--threshold", "1e50", "--paths", "99999999999"}, kInf, 1.0f, 4},
           // The last value of a repeated option; a value left out keeps the default.
           Case{{"--paths", "3", "--paths", "5", "--threshold"}, 0.25f, 1.0f, 5},
       }) {
    const WakeOptions o = parsed(c.args);
    EXPECT_THAT(o.threshold, ::testing::NanSensitiveFloatEq(c.threshold)) << c.args.size();
    EXPECT_THAT(o.score, ::testing::NanSensitiveFloatEq(c.score)) << c.args.size();
    EXPECT_EQ(o.paths, c.paths) << c.args.size();
  }
}

TEST(WakeOptionsTest, TextOptions) {
  {
    const WakeOptions o = parsed({"--phrase", "hey morvel", "--models", "/m", "--phrase", "--guard", "--wav", "f",
                                  "--ungated", "--no-far", "--enrolment", "{}"});
    EXPECT_EQ(o.phrases, (std::vector<std::string>{"hey morvel", "--guard"}));  // a value is taken whatever it looks like
    EXPECT_FALSE(o.guard);
    EXPECT_EQ(o.models, "/m");
    EXPECT_EQ(o.spotter_folder(), "/m/kws-gigaspeech-3.3M");
    EXPECT_EQ(o.wav, "f");
    EXPECT_EQ(o.enrolment, "{}");
    EXPECT_TRUE(o.ungated);
    EXPECT_TRUE(o.no_far);
  }
  {  // --models as the last argument: the current folder.
    const WakeOptions o = parsed({"--models", "/m", "--models"});
    EXPECT_EQ(o.models, "");
    EXPECT_EQ(o.spotter_folder(), "kws-gigaspeech-3.3M");
  }
  {
    const WakeOptions o = parsed({"--models", "/m", "--kws", "/k", "--phrase"});
    EXPECT_EQ(o.spotter_folder(), "/k");
    EXPECT_TRUE(o.phrases.empty());
  }
}

TEST(WakeOptionsTest, RefusedArguments) {
  for (auto [args, detail] : std::vector<std::pair<std::vector<std::string_view>, std::string>>{
           {{"--verbose"}, "unknown argument --verbose"},
           {{"--phrase", "a", "b"}, "unknown argument b"},
           {{"--phrase", "caf\xe9"}, "an argument is not valid UTF-8 text"},
           // The spotter aborts on a negative number of paths.
           {{"--paths", "-3"}, "--paths must be 0 or more, not -3"},
           {{"--paths", "-2147483648", "--guard", "w.bin"}, "--paths must be 0 or more, not -2147483648"},
       }) {
    WakeOptions o;
    std::optional<UsageError> refused = parse_wake_options(args, o);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->detail, detail);
  }
}

}  // namespace
}  // namespace morvel::wake
