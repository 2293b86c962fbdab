#include "core/error.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit");
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s) {
    MORVEL_TRY(int d, with_context(parse_digit(c), "reading the digits"));
    total += d;
  }
  return total;
}

TEST(Error, ChainJoinsPhrasesOutermostFirst) {
  Error e = Error("permission denied").context("reading /x/library.key").context("getting the library key");
  EXPECT_EQ(e.text(), "getting the library key: reading /x/library.key: permission denied");
  EXPECT_EQ(e.phrase(), "getting the library key");
  EXPECT_EQ(e.root(), "permission denied");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"reading /x/library.key", "permission denied"}));
}

TEST(Error, TryPropagatesWithContext) {
  EXPECT_EQ(sum_digits("123").value(), 6);
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "reading the digits: not a digit");
}

TEST(Error, ExitReportListsCauses) {
  EXPECT_EQ(exit_report(Error("no index given")), "Error: no index given");
  EXPECT_EQ(exit_report(Error("denied").context("reading the key").context("starting")),
            "Error: starting\n\nCaused by:\n    reading the key\n    denied");
}

}  // namespace
}  // namespace morvel
