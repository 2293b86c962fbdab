/*
 * Tests the HTTP client against FakeCloud, a local server whose answers are scripted per method
 * and path and whose log records each request's method, headers, body and time. Each test scripts
 * canned answers, calls send_request or request_value, then checks both the result and what the
 * server saw. They cover the method and header order, retry counts and waits, JSON reading and
 * error mapping, the body limit and UTF-8 check, redirects, timeouts, proxies, the URL policy and
 * certificate checks.
 */
#include "cloud/http.h"

#include <gtest/gtest.h>
#include <strings.h>

#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/test_support.h"
#include "vault/test_support.h"

namespace morvel::cloud {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::closed_port;
using testing::CloudLogCapture;
using testing::FakeCloud;
using testing::LoggedRequest;

// A canned answer with only status and body; tests set drop, delay or headers on it themselves.
CannedAnswer answer(int status, std::string body = {}) {
  CannedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

class HttpTest : public ::testing::Test {
 protected:
  HttpClient client(HttpOptions options) {
    auto made = new_http_client(fake.base_url(), "0.0.1", std::move(options));
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  HttpClient client() { return client(fake.client_options()); }

  // A GET with no credentials or body through request_value, so it takes the retrying path.
  HttpResult<Json> get(HttpClient& c, std::string_view path, bool repeat_only_unsent = false) {
    return request_value(c, Method::Get, c.url(path), {}, nullptr, repeat_only_unsent);
  }

  FakeCloud fake;
};

// Where the header stands among those sent.
size_t index_of(const LoggedRequest& r, const char* name) {
  for (size_t i = 0; i < r.headers.size(); ++i) {
    if (strcasecmp(r.headers[i].first.c_str(), name) == 0) return i;
  }
  return std::string::npos;
}

TEST_F(HttpTest, SendsTheMethodTheHeadersInOrderAndNothingElse) {
  // Post and Put without a body expect GET on the wire, and Delete with a body expects POST,
  // following wire_method's rules.
  const struct {
    Method method;
    RequestBody body;
    std::string wire, content_type;
  } cases[] = {
      {Method::Get, {}, "GET", ""},
      {Method::Post, {}, "GET", ""},
      {Method::Put, {}, "GET", ""},
      {Method::Delete, {}, "DELETE", ""},
      {Method::Get, RequestBody::json("{}"), "POST", "application/json"},
      {Method::Delete, RequestBody::json("{}"), "POST", "application/json"},
      {Method::Put, RequestBody::json(R"({"a":1})"), "PUT", "application/json"},
      {Method::Patch, RequestBody::json(R"({"name":"x"})"), "PATCH", "application/json"},
      {Method::Post, RequestBody::form("a=1&b=2"), "POST", "application/x-www-form-urlencoded"},
  };
  HttpClient c = client();
  const Credentials who{"token-1", "device-1"};
  for (const auto& k : cases) {
    // Cleared on each pass so the log holds exactly this case's request.
    fake.clear_log();
    fake.script(k.wire, "/v1/echo", answer(204));
    auto sent = send_request(c, k.method, c.url("/v1/echo"), k.body, &who);
    ASSERT_TRUE(sent) << k.wire << ": " << sent.error().text;
    EXPECT_EQ(sent->status, 204);
    auto log = fake.requests();
    ASSERT_EQ(log.size(), 1u);
    const LoggedRequest& r = log[0];
    EXPECT_EQ(r.method, k.wire);
    EXPECT_EQ(r.body, k.body.bytes);
    EXPECT_EQ(r.header("user-agent"), "morvel/0.0.1");
    EXPECT_EQ(r.header("x-morvel-client"), "0.0.1");
    EXPECT_EQ(r.header("authorization"), "Bearer token-1");
    EXPECT_EQ(r.header("x-morvel-device"), "device-1");
    EXPECT_EQ(r.header("content-type"), k.content_type);
    // Neither libcurl's own Accept header nor an Expect header may reach the server.
    EXPECT_EQ(r.header("accept"), "");
    EXPECT_EQ(r.header("expect"), "");
    EXPECT_LT(index_of(r, "x-morvel-client"), index_of(r, "authorization"));
    EXPECT_LT(index_of(r, "authorization"), index_of(r, "x-morvel-device"));
    // Only cases with a body send a content type, so only they can check its place.
    if (!k.content_type.empty()) {
      EXPECT_LT(index_of(r, "x-morvel-device"), index_of(r, "content-type"));
    }
  }
  // Without credentials nothing about the account goes out.
  fake.clear_log();
  fake.script("GET", "/v1/echo", answer(204));
  ASSERT_TRUE(send_request(c, Method::Get, c.url("/v1/echo"), {}, nullptr));
  auto r = fake.requests().at(0);
  EXPECT_EQ(r.header("authorization"), "");
  EXPECT_EQ(r.header("x-morvel-device"), "");
}

TEST_F(HttpTest, RepeatsA5xxTwiceThenCallsTheServerUnreachable) {
  CloudLogCapture log;
  HttpClient c = client();
  // One 503 for each of the three attempts.
  for (int i = 0; i < 3; ++i) fake.script("GET", "/v1/sync/state", answer(503));
  auto got = get(c, "/v1/sync/state");
  ASSERT_FALSE(got);
  EXPECT_EQ(http_error_text(got.error()), "the server could not be reached: /v1/sync/state answered 503");
  EXPECT_EQ(fake.count("GET", "/v1/sync/state"), 3u);
  auto retries = log.with_message("the server failed, trying again");
  ASSERT_EQ(retries.size(), 2u);
  // The logged attempt numbers are 0-based: the retries follow the first and second sends.
  EXPECT_EQ(retries[0].field("attempt"), "0");
  EXPECT_EQ(retries[1].field("attempt"), "1");
  EXPECT_EQ(retries[0].field("status"), "503");
  EXPECT_EQ(retries[0].field("path"), "/v1/sync/state");

  // A 5xx then a success is a success.
  fake.script("GET", "/v1/sync/state", answer(500));
  fake.script("GET", "/v1/sync/state", answer(200, R"({"latest":1})"));
  EXPECT_EQ(get(c, "/v1/sync/state"), Json({{"latest", 1}}));
}

// The product's own waits: 300 ms before the second attempt, 1.2 s before
// the third. Only lower bounds are checked, so a busy machine cannot fail it.
TEST_F(HttpTest, WaitsThreeHundredMillisecondsThenOnePointTwoSeconds) {
  HttpOptions options;
  HttpClient c = client(options);
  for (int i = 0; i < 3; ++i) fake.script("GET", "/v1/sync/state", answer(502));
  ASSERT_FALSE(get(c, "/v1/sync/state"));
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 3u);
  // Measured between the times the fake logged each request, so each gap holds the wait plus the
  // next request's set-up.
  EXPECT_GE(log[1].time - log[0].time, 300ms);
  EXPECT_GE(log[2].time - log[1].time, 1200ms);
}

TEST_F(HttpTest, RepeatOnlyUnsentRepeatsOnlyAFailureToConnect) {
  HttpClient c = client();
  // With repeat_only_unsent a 5xx is returned after one send.
  fake.script("GET", "/v1/x", answer(503));
  auto got = get(c, "/v1/x", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(http_error_text(got.error()), "the server could not be reached: /v1/x answered 503");
  EXPECT_EQ(fake.count("GET", "/v1/x"), 1u);

  // An answer cut off after the request went out may have reached the service.
  CannedAnswer dropped;
  dropped.drop = true;
  fake.script("GET", "/v1/y", dropped);
  ASSERT_FALSE(get(c, "/v1/y", true));
  // The drop leaves could_not_connect false, so it is not repeated.
  EXPECT_EQ(fake.count("GET", "/v1/y"), 1u);

  CloudLogCapture log;
  // A closed port refuses the connection, which sets could_not_connect and allows both retries
  // before Unreachable.
  auto elsewhere = new_http_client("http://127.0.0.1:" + std::to_string(closed_port()), "0.0.1", fake.client_options());
  ASSERT_TRUE(elsewhere);
  got = get(*elsewhere, "/v1/z", true);
  ASSERT_FALSE(got);
  ASSERT_TRUE(std::holds_alternative<HttpError::Unreachable>(got.error().value));
  auto retries = log.with_message("the server did not answer, trying again");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].field("path"), "/v1/z");
  EXPECT_FALSE(retries[0].field("error").empty());
}

TEST_F(HttpTest, ReadsTwoHundredsAsJsonAndEverythingElseAsItsError) {
  HttpClient c = client();
  // The 204 with only white space reads as null. The 426's minVersion is a number, so it counts as
  // absent. The HTML 404 gives error "unknown", and the 401 takes its message from
  // error_description.
  const struct {
    int status;
    std::string body;
    HttpResult<Json> result;
  } cases[] = {
      {200, "", Json(nullptr)},
      {204, " \r\n\t ", Json(nullptr)},
      {201, R"( {"a":[1,2]} )", Json({{"a", {1, 2}}})},
      {200, "<html></html>",
       std::unexpected(HttpError{HttpError::Unreadable{"/v1/x: expected value at line 1 column 1"}})},
      {200, R"({"a":1} x)", std::unexpected(HttpError{HttpError::Unreadable{"/v1/x: trailing characters at line 1 column 9"}})},
      {426, R"({"minVersion":3})", std::unexpected(HttpError{HttpError::UpdateRequired{std::nullopt}})},
      {403, R"({"error":"not_registered","message":"x"})",
       std::unexpected(HttpError{HttpError::Refused{"not_registered", "x", 403}})},
      {404, "<html>Not Found</html>", std::unexpected(HttpError{HttpError::Refused{"unknown", std::nullopt, 404}})},
      {401, R"({"error":"invalid_token","error_description":"expired"})",
       std::unexpected(HttpError{HttpError::Refused{"invalid_token", "expired", 401}})},
  };
  for (const auto& k : cases) {
    fake.script("GET", "/v1/x", answer(k.status, k.body));
    EXPECT_EQ(get(c, "/v1/x"), k.result) << k.status << " " << k.body;
  }
  // One request per case: none of these statuses is repeated.
  EXPECT_EQ(fake.count("GET", "/v1/x"), std::size(cases));
}

TEST_F(HttpTest, ABodyOverTheLimitOrNotUtf8IsATransportFailure) {
  HttpClient c = client();
  const size_t limit = c.options().max_body;
  ASSERT_EQ(limit, 50'331'648u);
  // A body of exactly max_body bytes is accepted, since on_body refuses only what goes past the
  // limit.
  fake.script("GET", "/v1/big", answer(200, std::string(limit, 'x')));
  auto at_limit = send_request(c, Method::Get, c.url("/v1/big"), {}, nullptr);
  ASSERT_TRUE(at_limit) << at_limit.error().text;
  EXPECT_EQ(at_limit->body.size(), limit);

  fake.script("GET", "/v1/big", answer(200, std::string(limit + 1, 'x')));
  auto over = send_request(c, Method::Get, c.url("/v1/big"), {}, nullptr);
  ASSERT_FALSE(over);
  // The over-limit failure comes after the request went out, so it is not taken for unsent.
  EXPECT_FALSE(over.error().could_not_connect);
  // Also for a refusal: the body is read whatever the status.
  fake.script("GET", "/v1/bad", answer(404, "caf\xe9"));
  auto not_text = send_request(c, Method::Get, c.url("/v1/bad"), {}, nullptr);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), (TransportFailure{"the answer is not UTF-8 text", false, false}));
}

TEST_F(HttpTest, ARedirectIsARefusalAndItsLocationIsNeverAsked) {
  HttpClient c = client();
  CannedAnswer redirect = answer(302);
  // The Location points back at the fake, so following it would have been logged.
  redirect.headers = {{"location", fake.base_url() + "/v1/elsewhere"}};
  fake.script("GET", "/v1/account/me", redirect);
  const Credentials who{"secret-token", "device-1"};
  auto got = request_value(c, Method::Get, c.url("/v1/account/me"), {}, &who, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (HttpError{HttpError::Refused{"unknown", std::nullopt, 302}}));
  EXPECT_EQ(fake.count("GET", "/v1/account/me"), 1u);
  // Nothing was requested at the Location, so the bearer token went only to the path asked.
  EXPECT_EQ(fake.count("GET", "/v1/elsewhere"), 0u);
}

TEST_F(HttpTest, ARequestThatRunsOutOfTimeAfterSendingIsNotTakenForUnsent) {
  HttpOptions options = fake.client_options();
  options.request_limit = 300ms;
  HttpClient c = client(options);
  CannedAnswer slow = answer(200, "{}");
  // The answer comes long after the 300 ms limit, so the timeout strikes once the request has been
  // sent and its request size is above zero.
  slow.delay = 5s;
  fake.script("GET", "/v1/slow", slow);
  auto sent = send_request(c, Method::Get, c.url("/v1/slow"), {}, nullptr);
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().could_not_connect);
  EXPECT_FALSE(sent.error().interrupted);
}

TEST_F(HttpTest, AProxyFromTheEnvironmentNeverCarriesLoopbackTraffic) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  // The proxy points at a closed port and no_proxy is unset, so only the client's own no-proxy
  // list keeps this loopback request direct; through the proxy it would fail.
  vault::testing::ScopedEnv http_proxy("http_proxy", proxy), all_proxy("ALL_PROXY", proxy),
      no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
  HttpClient c = client();
  fake.script("GET", "/v1/direct", answer(200, "[]"));
  EXPECT_EQ(get(c, "/v1/direct"), Json::array());
}

TEST_F(HttpTest, ANewClientTidiesItsBaseUrlAndRefusesPlainHttpElsewhere) {
  // Leading and trailing spaces and all three trailing slashes are removed.
  auto tidy = new_http_client("  " + fake.base_url() + "///  ", "0.0.1");
  ASSERT_TRUE(tidy);
  EXPECT_EQ(tidy->base_url(), fake.base_url());
  EXPECT_EQ(tidy->url("/v1/x"), fake.base_url() + "/v1/x");
  // Plain HTTP to a non-loopback address is refused when the client is made, before any request.
  auto elsewhere = new_http_client("http://192.168.1.20:8080/", "0.0.1");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(http_error_text(elsewhere.error()),
            "http://192.168.1.20:8080 is not HTTPS, and plain HTTP is only allowed to this computer");
}

TEST(HttpTls, TrustsTheGivenAuthorityAndFailsBeforeAnyRequestOtherwise) {
  FakeCloud fake({.tls = true});
  ASSERT_TRUE(fake.base_url().starts_with("https://127.0.0.1:"));
  auto trusted = new_http_client(fake.base_url(), "0.0.1", fake.client_options());
  ASSERT_TRUE(trusted);
  auto capabilities = request_value(*trusted, Method::Get, trusted->url("/v1/capabilities"), {}, nullptr, false);
  ASSERT_TRUE(capabilities) << http_error_text(capabilities.error());
  EXPECT_EQ((*capabilities)["clientId"], fake.client_id());
  fake.clear_log();

  HttpOptions system_trust = fake.client_options();
  // Without ca_file the system trust store is used, which does not trust the fake's authority.
  system_trust.ca_file.clear();
  auto untrusted = new_http_client(fake.base_url(), "0.0.1", system_trust);
  ASSERT_TRUE(untrusted);
  // A certificate failure is not a failure to connect, so with repeat_only_unsent it gets one
  // attempt.
  auto refused = request_value(*untrusted, Method::Get, untrusted->url("/v1/capabilities"), {}, nullptr, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<HttpError::Unreachable>(refused.error().value));
  // The handshake fails before any request reaches the fake.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpTls, RefusesACertificateMadeOutToAnotherHost) {
  // The certificate names another host, so host verification at level 2 rejects it.
  FakeCloud fake({.tls = true, .certificate_hosts = {"elsewhere.example"}});
  auto c = new_http_client(fake.base_url(), "0.0.1", fake.client_options());
  ASSERT_TRUE(c);
  auto sent = send_request(*c, Method::Get, c->url("/v1/capabilities"), {}, nullptr);
  ASSERT_FALSE(sent);
  // The connection was made, so the failure does not count as unsent.
  EXPECT_FALSE(sent.error().could_not_connect);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace morvel::cloud
