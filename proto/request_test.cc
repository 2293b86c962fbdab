/*
 * Checks read_request on whole lines. It covers exact failure texts with their positions, failure
 * kinds and reply ids, and that both forms decode to the same request. It also covers how repeated
 * keys behave under each RepeatedKeys mode and when a client role counts as declared. request_id
 * is tested at the edges of its range.
 */
#include "proto/request.h"

#include <gtest/gtest.h>

namespace morvel::proto {
namespace {

TEST(ReadRequest, FailuresNameWhatFailedAndWhere) {
  struct Case {
    std::string line, error, kind;
    std::optional<int64_t> reply_id;
  };
  // Missing fields fail at the closing brace, bad values at their end and repeated keys at the end
  // of the key. Trailing text is a Syntax failure and a cut-off line an Eof. reply_id is set only
  // for an object whose last id is an in-range integer, so the repeated-id row answers 2 and the
  // bad-method row answers 1.
  const std::vector<Case> cases = {
      {R"({"id":4})", "missing field `method` at line 1 column 8", "Data", 4},
      {R"({"method":"status"})", "missing field `id` at line 1 column 19", "Data", std::nullopt},
      {R"({"id":1,"id":2,"method":"x"})", "duplicate field `id` at line 1 column 12", "Data", 2},
      {R"({"id":"7","method":"x"})", "invalid type: string \"7\", expected i64 at line 1 column 9", "Data", std::nullopt},
      {R"({"id":1.5,"method":"x"})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9", "Data",
       std::nullopt},
      {R"({"id":9223372036854775808,"method":"x"})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25", "Data", std::nullopt},
      {R"({"id":1,"method":5})", "invalid type: integer `5`, expected a string at line 1 column 18", "Data", 1},
      {R"({"id":1,"method":"x"} x)", "trailing characters at line 1 column 23", "Syntax", std::nullopt},
      {R"({"id":1,"method":)", "EOF while parsing a value at line 1 column 17", "Eof", std::nullopt},
      {R"([1])", "invalid length 1, expected struct Request with 3 elements at line 1 column 3", "Data", std::nullopt},
      {R"([1,"a",null,4])", "invalid length 4, expected fewer elements in array at line 1 column 13", "Data",
       std::nullopt},
      {R"("status")", "invalid type: string \"status\", expected struct Request at line 1 column 8", "Data",
       std::nullopt},
  };
  for (const auto& c : cases) {
    RequestRead read = read_request(c.line);
    ASSERT_FALSE(read.request) << c.line;
    EXPECT_EQ(read.request.error().text(), "unreadable request: " + c.error) << c.line;
    EXPECT_EQ(read.failure.kind, c.kind) << c.line;
    EXPECT_EQ(read.failure.reply_id, c.reply_id) << c.line;
  }
  // Line and column are also stored apart from the message text.
  RequestRead at = read_request(R"({"id":4})");
  EXPECT_EQ(at.failure.line, 1u);
  EXPECT_EQ(at.failure.column, 8u);
}

TEST(ReadRequest, BothFormsReadAlike) {
  // The lines differ in form, key order and surrounding spaces, and the third nests an id inside
  // another key, which must not count: only top-level members are decoded.
  for (const std::string line : {R"([3,"tags",{"limit":2}])", R"({"params":{"limit":2},"id":3,"method":"tags"})",
                                 R"(  {"id":3,"other":[1,{"id":9}],"method":"tags","params":{"limit":2}}  )"}) {
    RequestRead read = read_request(line);
    ASSERT_TRUE(read.request) << line << ": " << read.request.error().text();
    EXPECT_EQ(read.request->id, 3) << line;
    EXPECT_EQ(read.request->method, "tags") << line;
    EXPECT_EQ(read.request->params, (Json{{"limit", 2}})) << line;
  }
  for (const std::string line : {R"([-2,"status"])", R"({"method":"status","id":-2})"}) {
    RequestRead read = read_request(line);
    ASSERT_TRUE(read.request) << line;
    EXPECT_EQ(read.request->id, -2);
    // Without params the request keeps a null params.
    EXPECT_TRUE(read.request->params.is_null());
  }
}

TEST(ReadRequest, RepeatedKeysAreRefusedOrTheLastCounts) {
  // Under Refused the first id, "x", fails before its repeat is seen, so a bad value is reported
  // ahead of the duplicate.
  const std::string line = R"({"id":"x","id":7,"method":"a","method":"b","params":1,"params":{"n":2}})";
  RequestRead refused = read_request(line, RepeatedKeys::Refused);
  ASSERT_FALSE(refused.request);
  // Each value is checked where it stands, before the key is seen again.
  EXPECT_EQ(refused.request.error().text(),
            "unreadable request: invalid type: string \"x\", expected i64 at line 1 column 9");
  // Under LastWins each key's last value counts, params included.
  RequestRead last = read_request(R"({"id":1,"id":7,"method":"a","method":"b","params":1,"params":{"n":2}})",
                                  RepeatedKeys::LastWins);
  ASSERT_TRUE(last.request) << last.request.error().text();
  EXPECT_EQ(last.request->id, 7);
  EXPECT_EQ(last.request->method, "b");
  EXPECT_EQ(last.request->params, (Json{{"n", 2}}));
}

TEST(ReadRequest, TheClientRoleIsDeclaredWhateverElseTheLineHolds) {
  struct Case {
    std::string line;
    std::optional<std::string> role;
  };
  // A role needs "client" as the last method, object params and a text role, but no valid id; in
  // array form it needs the params element.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"client","params":{"role":"window"}})", "window"},
      {R"([1,"client",{"role":"shell"}])", "shell"},
      {R"({"id":"x","method":"client","params":{"role":"window"}})", "window"},  // not answered, still declared
      {R"({"method":"client","params":{"role":"window"},"method":"status"})", std::nullopt},
      {R"({"id":1,"method":"client","params":{"role":5}})", std::nullopt},
      {R"({"id":1,"method":"status","params":{"role":"window"}})", std::nullopt},
      {R"([1,"client"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_request(c.line).declared_role, c.role) << c.line;
}

TEST(RequestId, OnlyIntegersInTheSigned64BitRange) {
  // INT64_MAX and INT64_MIN are ids; one past INT64_MAX is not, and neither is a float or a text,
  // even with a whole value.
  EXPECT_EQ(request_id(Json(9223372036854775807ULL)), INT64_MAX);
  EXPECT_EQ(request_id(Json(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(request_id(Json(9223372036854775808ULL)), std::nullopt);
  EXPECT_EQ(request_id(Json(1.0)), std::nullopt);
  EXPECT_EQ(request_id(Json("1")), std::nullopt);
}

}  // namespace
}  // namespace morvel::proto
