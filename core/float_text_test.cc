/*
 * Tests parse_float_text on signs, fractions, exponents, infinities, NaN, values past the float
 * range, and text that must not parse.
 */
#include "core/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace morvel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(FloatText, NumbersReadAsTheyAreWritten) {
  // Values too large read as infinity with their sign, while 1e-40, small but still within a
  // float's reach, reads as the float 1e-40f.
  const std::pair<std::string_view, float> cases[] = {
      {"1.5", 1.5f},   {"+0.75", 0.75f}, {"-2", -2.0f},   {".5", 0.5f},     {"5.", 5.0f},
      {"1e3", 1e3f},   {"1E-2", 1e-2f},  {"0", 0.0f},     {"inf", kInf},    {"-Infinity", -kInf},
      {"+INF", kInf},  {"1e50", kInf},   {"-1e50", -kInf}, {"1e400", kInf}, {"1e-40", 1e-40f},
  };
  for (const auto& [text, value] : cases) {
    auto read = parse_float_text(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, value) << text;
  }
  auto nan = parse_float_text("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // Too small for a float: zero, keeping its sign.
  for (std::string_view text : {"1e-50", "-1e-50", "1e-400"}) {
    auto read = parse_float_text(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, 0.0f) << text;
    EXPECT_EQ(std::signbit(*read), text.starts_with('-')) << text;
  }
}

TEST(FloatText, AnythingElseIsNoNumber) {
  // Signs alone or doubled, surrounding spaces, trailing letters, hexadecimal, a decimal comma, or
  // an exponent or point with no digits: each gives nothing.
  for (std::string_view text : {"", "+", "-", "+-1", "++1", "-+1", " 1", "1 ", "1x", "fast", "0x10", "1,5", "e3", "."})
    EXPECT_FALSE(parse_float_text(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace morvel
