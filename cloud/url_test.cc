/*
 * Tests the URL helpers with tables of inputs and expected results, each failure message naming
 * its input. The base URL cases set MORVEL_CLOUD_URL one case at a time through ScopedEnv; the
 * policy cases check both acceptance and the exact refusal text. The rest cover url_path,
 * percent-encoding, path segments, and how HTTP errors are parsed from server bodies and worded.
 */
#include "cloud/url.h"

#include <gtest/gtest.h>

#include "vault/test_support.h"

namespace morvel::cloud {
namespace {

using vault::testing::ScopedEnv;

// Spells out the refusal wording separately, so a change to it must be made here as well.
std::string refusal_text(std::string_view url) {
  return std::string(url) + " is not HTTPS, and plain HTTP is only allowed to this computer";
}

// Covers trimming, Unicode spaces, values that tidy to nothing, an unset variable, invalid UTF-8,
// and an unsafe URL passed through unjudged.
TEST(CloudBaseUrl, TakesTheVariableTidiedOrElseTheDefault) {
  const std::string fallback(kDefaultCloudUrl);
  const struct {
    std::optional<std::string> value;
    std::string url;
  } cases[] = {
      {"  https://cloud.example.org///  ", "https://cloud.example.org"},
      {"https://cloud.example.org/base/", "https://cloud.example.org/base"},
      {"\u00a0https://cloud.example.org\u3000", "https://cloud.example.org"},
      {"///", fallback},
      {" \t\n ", fallback},
      {"", fallback},
      {std::nullopt, fallback},
      {"https://cloud.example.org/\xff", fallback},
      // Not this function's to judge: every request refuses it later.
      {"http://192.168.1.20:8080", "http://192.168.1.20:8080"},
  };
  for (const auto& c : cases) {
    // Each case gets its own ScopedEnv inside the loop body, so no case sees the one before it.
    ScopedEnv env("MORVEL_CLOUD_URL", c.value);
    EXPECT_EQ(cloud_base_url(), c.url) << c.value.value_or("(unset)");
  }
}

TEST(CheckServerUrl, AcceptsHttpsAndPlainHttpToThisComputerOnly) {
  for (std::string_view url : {"https://cloud.example.org", "https://", "https://10.0.0.2:8443/v1",
                               "http://localhost:8080/base", "http://localhost", "http://127.0.0.1",
                               "http://127.0.0.1:9/x?y=1", "http://[::1]:9000", "http://[::1]"}) {
    EXPECT_TRUE(check_server_url(url)) << url;
  }
  for (std::string_view url :
       {"http://localhost.example.org", "http://localhostx:80", "http://192.168.1.2", "http://10.0.0.2:80/v1",
        "http://127.0.0.2", "http://[::2]:80", "http://[::1", "HTTPS://cloud.example.org", "Https://cloud.example.org",
        "HTTP://localhost", "ftp://localhost", "file:///etc/passwd", "localhost:80", "",
        // A user name that looks like this computer, in front of another host.
        "http://localhost:80@evil.example/", "http://127.0.0.1@evil.example", "http://[::1]@evil.example"}) {
    auto checked = check_server_url(url);
    ASSERT_FALSE(checked) << url;
    // The whole error is compared, kind and text, not only whether it failed.
    EXPECT_EQ(checked.error(), HttpError{HttpError::Message{refusal_text(url)}}) << url;
  }
  // With an empty URL the text begins with the space, showing the URL is inserted just as given.
  EXPECT_EQ(http_error_text(check_server_url("").error()),
            " is not HTTPS, and plain HTTP is only allowed to this computer");
}

TEST(UrlPath, KeepsThePathAlone) {
  const struct {
    std::string_view url, path;
  } cases[] = {
      {"https://cloud.example.org/v1/sync/push?x=1", "/v1/sync/push"},
      {"https://cloud.example.org/v1/sync/changes?since=12&more=1", "/v1/sync/changes"},
      {"https://cloud.example.org", "/"},
      {"https://cloud.example.org?x=1", "/"},
      {"http://127.0.0.1:9/oidc/token", "/oidc/token"},
      {"/v1/account/me?x", "/v1/account/me"},
  };
  // No path gives "/" even with a query, and a bare path is accepted as it is.
  for (const auto& c : cases) EXPECT_EQ(url_path(c.url), c.path) << c.url;
}

TEST(FormBody, PercentEncodesEveryByteButTheUnreserved) {
  EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"a b", "x/y"}}), "grant_type=refresh_token&a%20b=x%2Fy");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // "é" is two UTF-8 bytes, each encoded separately; "+", "&", "=", "%" and the newline are all
  // encoded.
  EXPECT_EQ(percent_encode("é+&=%\n"), "%C3%A9%2B%26%3D%25%0A");
  EXPECT_EQ(form_body({}), "");
}

TEST(PathSegment, MakesAnIdExactlyOneSegment) {
  EXPECT_EQ(path_segment("3f0c2a1e-9b7d-4c52-a8e1-0d6f5b4c3a21"), "3f0c2a1e-9b7d-4c52-a8e1-0d6f5b4c3a21");
  // "?", "=" and "#" are encoded so they stay inside the segment instead of starting a query or
  // fragment.
  EXPECT_EQ(path_segment("me?x=1#y"), "me%3Fx%3D1%23y");
  // Three dots are an ordinary name, not a parent-directory step.
  EXPECT_EQ(path_segment("..."), "...");
  // A server that decodes "%2F" before routing would see more than one
  // segment in these.
  for (std::string_view id : {"", ".", "..", "../x", "a/../../account", "a\\b"}) {
    auto segment = path_segment(id);
    ASSERT_FALSE(segment) << id;
    EXPECT_EQ(http_error_text(segment.error()), std::string(id) + " is not a device id");
  }
}

TEST(HttpErrorText, WordsEachKindOfFailure) {
  const struct {
    HttpError error;
    std::string text;
  } cases[] = {
      {server_error_from(426, R"({"minVersion":"2.1.0"})"), "Morvel needs updating to reach the server (minimum 2.1.0)"},
      {server_error_from(426, R"({"minVersion":3})"), "Morvel needs updating to reach the server"},
      {server_error_from(403, R"({"error":"not_registered","message":"x"})"), "the server refused: 403 not_registered"},
      {server_error_from(404, "<html><body>Not Found</body></html>"), "the server refused: 404 unknown"},
      {server_error_from(409, R"({"error":7})"), "the server refused: 409 unknown"},
      {server_error_from(302, ""), "the server refused: 302 unknown"},
      {{HttpError::Unreachable{"/v1/sync/state answered 503"}},
       "the server could not be reached: /v1/sync/state answered 503"},
      {{HttpError::Unreadable{"/v1/x: expected value at line 1 column 1"}},
       "the server's answer could not be read: /v1/x: expected value at line 1 column 1"},
      {{HttpError::Message{"as it stands"}}, "as it stands"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_error_text(c.error), c.text);
}

TEST(ServerErrorFrom, TakesTheMessageElseTheDescription) {
  // A string message wins over error_description; a non-string message falls back to the
  // description.
  EXPECT_EQ(server_error_from(401, R"({"error":"invalid_token","error_description":"expired"})"),
            (HttpError{HttpError::Refused{"invalid_token", "expired", 401}}));
  EXPECT_EQ(server_error_from(400, R"({"error":"e","message":"m","error_description":"d"})"),
            (HttpError{HttpError::Refused{"e", "m", 400}}));
  EXPECT_EQ(server_error_from(400, R"({"error":"e","message":1,"error_description":"d"})"),
            (HttpError{HttpError::Refused{"e", "d", 400}}));
  // A 426 whose body is not an object still means an update is needed, just with no version.
  EXPECT_EQ(server_error_from(426, "[1]"), (HttpError{HttpError::UpdateRequired{std::nullopt}}));
  // is_refusal needs both the status and the error code to match.
  EXPECT_TRUE(server_error_from(401, R"({"error":"invalid_token"})").is_refusal(401, "invalid_token"));
  EXPECT_FALSE(server_error_from(403, R"({"error":"invalid_token"})").is_refusal(401, "invalid_token"));
}

}  // namespace
}  // namespace morvel::cloud
