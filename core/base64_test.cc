/*
 * Checks both Base64 alphabets against the RFC 4648 vectors, tells the two alphabets apart on one
 * value, and feeds each decoder texts that are not canonical, which must give nothing.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

// Copies each character of the text as one byte, so a string literal can stand for the plain
// value.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648, section 10, in both alphabets.
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const struct {
    std::string_view plain, standard, url;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.standard);
    EXPECT_EQ(base64_decode(c.standard), bytes(c.plain)) << c.standard;
    EXPECT_EQ(base64url_encode(bytes(c.plain)), c.url);
    EXPECT_EQ(base64url_decode(c.url), bytes(c.plain)) << c.url;
  }
}

TEST(Base64, TheTwoAlphabetsDifferInTheirLastTwoLetters) {
  // Every six-bit group of these bytes is 62 or 63: 0xfb 0xff 0xbf splits as 111110 111111 111110
  // 111111, the two letters in which the alphabets differ.
  const std::vector<uint8_t> value = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(value), "+/+/");
  EXPECT_EQ(base64url_encode(value), "-_-_");
  EXPECT_EQ(base64_decode("-_-_"), std::nullopt);
  EXPECT_EQ(base64url_decode("+/+/"), std::nullopt);
}

TEST(Base64, RefusesEveryTextThatIsNotTheCanonicalForm) {
  for (std::string_view text : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "====", "Zg=A", "Zm9v\n", " Zm9v", "Zm9v!A==",
                                "Zg==Zg=="}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
  for (std::string_view text : {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "Zm9vY", "Zm9v Yg", "+/"}) {
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace morvel
