/*
 * Tests the phrase chain of Error and the MORVEL_TRY macros, including that a macro's phrase
 * argument is evaluated only on a failure.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit");
  return c - '0';
}

// Counts every call of phrase, so a test can see whether MORVEL_TRY built its phrase.
int phrases_built = 0;
std::string phrase(std::string text) {
  ++phrases_built;
  return text;
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s) {
    // The phrase names the running total, not the index: for "1x3" the total is 1 when 'x' fails,
    // hence "reading the digit at 1".
    MORVEL_TRY(int d, parse_digit(c), phrase("reading the digit at " + std::to_string(total)));
    total += d;
  }
  return total;
}

Result<void> check_digits(std::string_view s) {
  // The first call adds an outer phrase and the second passes a failure through unchanged; with
  // "1x3" the first already returns.
  MORVEL_TRY_VOID(sum_digits(s), "reading the digits");
  MORVEL_TRY_VOID(sum_digits(s));
  return {};
}

TEST(Error, ChainJoinsPhrasesOutermostFirst) {
  Error e = Error("permission denied").context("reading /x/library.key").context("getting the library key");
  EXPECT_EQ(e.text(), "getting the library key: reading /x/library.key: permission denied");
  EXPECT_EQ(e.phrase(), "getting the library key");
  EXPECT_EQ(e.root(), "permission denied");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"reading /x/library.key", "permission denied"}));
}

TEST(Error, TryAddsItsPhraseOnlyToAFailure) {
  phrases_built = 0;
  EXPECT_EQ(sum_digits("123").value(), 6);
  EXPECT_EQ(phrases_built, 0) << "a success builds no phrase";
  EXPECT_TRUE(check_digits("45"));
  auto bad = check_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "reading the digits: reading the digit at 1: not a digit");
  EXPECT_EQ(with_context(parse_digit('x'), "reading").error().text(), "reading: not a digit");
}

TEST(Error, ExitReportListsCauses) {
  EXPECT_EQ(exit_report(Error("no index given")), "Error: no index given");
  EXPECT_EQ(exit_report(Error("denied").context("reading the key").context("starting")),
            "Error: starting\n\nCaused by:\n    reading the key\n    denied");
}

}  // namespace
}  // namespace morvel
