/*
 * Tests the token side of a cloud session against a fake issuer. access_token hands out the held
 * token while it is valid and otherwise refreshes it, and the tests show a single refresh serving
 * two threads. accept_token_answer, the kept-session JSON round trip and account_error_text are
 * checked directly. SessionTest starts every case from a kept session whose refresh token the fake
 * issued and a held token whose deadline has passed, so the first access_token call must post to
 * /oidc/token. CloudState is shared between threads, so the tests read its fields only under
 * state.lock.
 */
#include "cloud/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/state.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/test_support.h"
#include "cloud/url.h"

namespace morvel::cloud {
namespace {

using namespace std::chrono_literals;
using testing::b64url;
using testing::CannedAnswer;
using testing::CloudLogCapture;
using testing::FakeCloud;
using testing::kEmail;
using testing::MemorySecretStore;


// Wall-clock seconds since the epoch, the unit of the exp claims built in ChecksTheIdToken;
// steady_clock time has no fixed epoch, so it could not be compared with exp.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Wraps a token string as the successful, signed-in TokenOutcome, so expectations read as
// given("fresh") rather than as nested optionals.
TokenOutcome given(std::string token) { return std::optional<std::string>(std::move(token)); }

// Copies the fake's values into Issuer's field order: issuer, client id, authorization, token and
// revocation endpoints.
Issuer issuer_of(const FakeCloud& fake) {
  return {fake.issuer(), fake.client_id(), fake.authorization_endpoint(), fake.token_endpoint(),
          fake.revocation_endpoint()};
}

// A session signed in at the fake, with an access token that has run out.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // The account must exist at the fake before a refresh token can be issued for it.
    fake.add_account(kEmail);
    state.session =
        KeptSession{fake.issue_refresh_token(kEmail), issuer_of(fake), kEmail, 1'700'000'000, std::nullopt};
    // One second before now on steady_clock, so access_token treats "stale" as expired and must
    // refresh. Tests that expect no refresh move this deadline forward.
    state.token = HeldToken{"stale", std::chrono::steady_clock::now() - 1s, std::nullopt, std::nullopt, std::nullopt};
  }

  // Each thread in the concurrency tests builds its own client from this.
  HttpClient client() { return *new_http_client(fake.base_url(), "0.0.1", fake.client_options()); }

  // A token answer the fake gives in place of its own, after `delay`.
  void script_token(std::string body, std::chrono::milliseconds delay = 0ms) {
    CannedAnswer answer;
    answer.body = std::move(body);
    answer.delay = delay;
    // Replaces the fake's own answer to POST /oidc/token with the canned one. A delay keeps the
    // request in flight so another thread can race it.
    fake.script("POST", "/oidc/token", answer);
  }

  FakeCloud fake;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  // Declared after fake and store because members are built in declaration order, and this
  // initialiser reads both.
  CloudState state{fake.base_url(), store};
};

TEST_F(SessionTest, RefreshesAnExpiredTokenAndKeepsTheRotatedSession) {
  HttpClient c = client();
  // Copied first, since the rotation replaces state.session->refresh.
  const std::string old_refresh = state.session->refresh;
  auto token = access_token(state, c, false);
  // The outer check is the call's result; the inner one is whether a token exists at all, where
  // nullopt means signed out.
  ASSERT_TRUE(token) << account_error_text(token.error());
  ASSERT_TRUE(*token);
  EXPECT_TRUE((*token)->starts_with("at-"));

  auto post = fake.requests().at(0);
  EXPECT_EQ(post.path, "/oidc/token");
  // The refresh is sent as a public client: the client id and refresh token travel in the form
  // body, and the next line checks that no authorization header is sent.
  EXPECT_EQ(post.body, form_body({{"grant_type", "refresh_token"},
                                  {"client_id", fake.client_id()},
                                  {"refresh_token", old_refresh}}));
  EXPECT_EQ(post.header("authorization"), "");
  {
    std::lock_guard lock(state.lock);
    EXPECT_NE(state.session->refresh, old_refresh);
    EXPECT_EQ(state.token->access, **token);
    EXPECT_EQ(state.token->claims->email, kEmail);
    // The rotated session is written under "cloud-session" exactly as kept_session_json renders
    // it.
    EXPECT_EQ(store->text("cloud-session"), kept_session_json(*state.session));
  }

  // While it is valid the held token is given without asking anyone.
  fake.clear_log();
  // Equal to the first result with no request, because the new deadline lies in the future.
  EXPECT_EQ(access_token(state, c, false), token);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SessionTest, TwoThreadsWithAnExpiredTokenShareOneRefresh) {
  // The 500 ms delay keeps the first POST open, so the other thread also finds the token expired
  // and must wait for that refresh rather than post its own.
  script_token(R"({"access_token":"fresh","expires_in":3600})", 500ms);
  TokenOutcome first, second;
  std::thread a([&] {
    HttpClient c = client();
    first = access_token(state, c, false);
  });
  std::thread b([&] {
    HttpClient c = client();
    second = access_token(state, c, false);
  });
  a.join();
  b.join();
  EXPECT_EQ(first, given("fresh"));
  EXPECT_EQ(second, given("fresh"));
  // Exactly one POST shows that the second thread took the first thread's answer.
  EXPECT_EQ(fake.count("POST", "/oidc/token"), 1u);
}

TEST_F(SessionTest, AForcedRefreshAfterAnotherThreadsRefreshPostsNothing) {
  {
    std::lock_guard lock(state.lock);
    // With the deadline an hour ahead, only a forced refresh (the true argument) posts.
    state.token->deadline = std::chrono::steady_clock::now() + 1h;
  }
  // The first forced refresh holds its turn for a while; the second starts
  // once the first has asked, so it sees the old token and then waits.
  script_token(R"({"access_token":"fresh","expires_in":3600})", 2s);
  TokenOutcome first, second;
  std::thread a([&] {
    HttpClient c = client();
    first = access_token(state, c, true);
  });
  // Waiting until the fake has seen the first POST fixes the order: the main thread's forced call
  // starts while that refresh is in flight, and it must still post nothing.
  ASSERT_TRUE(fake.wait_for([](const auto& r) { return r.path == "/oidc/token"; }, 30s));
  HttpClient c = client();
  second = access_token(state, c, true);
  a.join();
  EXPECT_EQ(first, given("fresh"));
  EXPECT_EQ(second, given("fresh"));
  EXPECT_EQ(fake.count("POST", "/oidc/token"), 1u);
}

TEST_F(SessionTest, AnIssuerThatRefusesTheRefreshTokenMeansSignedOut) {
  HttpClient c = client();
  {
    std::lock_guard lock(state.lock);
    state.session->refresh = "rt-unknown";
  }
  // A refused refresh token is a success with no token, not an error. The session stays in memory
  // for the account to handle, but it is never written to the store.
  auto token = access_token(state, c, false);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, std::nullopt);
  std::lock_guard lock(state.lock);
  EXPECT_TRUE(state.session.has_value());  // for the account to deal with
  EXPECT_EQ(store->keeps("cloud-session"), 0);
}

TEST_F(SessionTest, WithoutASessionThereIsNoTokenAndNoRequest) {
  // With no session, even a forced call returns nullopt before any HTTP.
  state.session.reset();
  HttpClient c = client();
  EXPECT_EQ(access_token(state, c, true), TokenOutcome(std::nullopt));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SessionTest, AFailingIssuerIsAFailureThatLeavesEverythingInPlace) {
  HttpClient c = client();
  CannedAnswer failing;
  failing.status = 503;
  // A 503 becomes a failure naming the path and the status. It is not repeated, and the stale
  // token stays held.
  fake.script("POST", "/oidc/token", failing);
  auto token = access_token(state, c, false);
  ASSERT_FALSE(token);
  EXPECT_EQ(account_error_text(token.error()), "the server could not be reached: /oidc/token answered 503");
  EXPECT_EQ(fake.count("POST", "/oidc/token"), 1u);  // never repeated
  std::lock_guard lock(state.lock);
  EXPECT_EQ(state.token->access, "stale");
}

TEST_F(SessionTest, ATokenEndpointOutsideThePolicyIsNeverAsked) {
  {
    std::lock_guard lock(state.lock);
    // Plain HTTP to a host other than this computer fails the URL policy before any request is
    // made, so the fake's log stays empty.
    state.session->issuer.token_endpoint = "http://issuer.example/token";
  }
  HttpClient c = client();
  auto token = access_token(state, c, false);
  ASSERT_FALSE(token);
  EXPECT_EQ(account_error_text(token.error()),
            "http://issuer.example/token is not HTTPS, and plain HTTP is only allowed to this computer");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SessionTest, AnAnswerWithoutARefreshTokenKeepsTheOldOneAndStillKeepsTheSession) {
  // With rotation off, the token answer has no refresh_token. The old token is kept, and the
  // session is still written exactly once.
  fake.set_refresh_rotation(false);
  const std::string old_refresh = state.session->refresh;
  HttpClient c = client();
  ASSERT_TRUE(access_token(state, c, false));
  EXPECT_EQ(store->keeps("cloud-session"), 1);
  auto kept = read_kept_session(*store->text("cloud-session"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->refresh, old_refresh);
}

TEST_F(SessionTest, ASessionTheStoreRefusesLastsInMemory) {
  CloudLogCapture log;
  // The store refuses to keep "cloud-session". The refresh still succeeds, and the new token is
  // held in memory. One Warn carries the store's error text.
  store->refuse_keep("cloud-session");
  HttpClient c = client();
  auto token = access_token(state, c, false);
  ASSERT_TRUE(token && *token);
  auto warned = log.with_message("the session could not be kept; it lasts until Morvel quits");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].field("error"), "the keychain refused");
  std::lock_guard lock(state.lock);
  EXPECT_EQ(state.token->access, **token);
}

TEST_F(SessionTest, TheTokenEndpointRetriesOnlyAFailureToConnect) {
  HttpClient c = client();
  CannedAnswer dropped;
  dropped.drop = true;
  fake.script("POST", "/oidc/token", dropped);
  // A connection dropped after the request was sent is not retried, even with repeatable true, so
  // exactly one POST reaches the fake.
  auto answer = token_request(c, fake.token_endpoint(), "grant_type=x", true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(fake.count("POST", "/oidc/token"), 1u);

  CloudLogCapture log;
  // A closed port refuses the connection outright, which is the failure that is retried. Across
  // the repeatable false and true calls, four retry warnings are logged in all.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/oidc/token";
  for (bool repeatable : {false, true}) {
    ASSERT_FALSE(token_request(c, endpoint, "grant_type=x", repeatable));
  }
  EXPECT_EQ(log.with_message("the server did not answer, trying again").size(), 4u);
}

TEST_F(SessionTest, ForgettingWaitsForARefreshInFlightSoNothingComesBack) {
  // The answer rotates the refresh token after one second, so forgetting starts while the refresh
  // is still in flight.
  script_token(R"({"access_token":"fresh","refresh_token":"rt-new","expires_in":3600})", 1s);
  std::thread refresher([&] {
    HttpClient c = client();
    access_token(state, c, false);
  });
  ASSERT_TRUE(fake.wait_for([](const auto& r) { return r.path == "/oidc/token"; }, 30s));
  // This waits for the in-flight refresh to finish and then clears it. Afterwards neither the
  // rotated session nor the fresh token is held or stored.
  forget_cloud_secrets(state);
  refresher.join();
  std::lock_guard lock(state.lock);
  EXPECT_FALSE(state.session.has_value());
  EXPECT_FALSE(state.token.has_value());
  EXPECT_EQ(store->text("cloud-session"), std::nullopt);
}

TEST_F(SessionTest, ForgettingGoesOnPastAStoreThatRefuses) {
  CloudLogCapture log;
  store->put("cloud-device", "{}");
  store->put("cloud-dek", "{}");
  // Only "cloud-session" refuses to be forgotten. The other secrets are still removed in the order
  // checked below, and one warning names the secret and the error.
  store->refuse_forget("cloud-session");
  {
    std::lock_guard lock(state.lock);
    // Every in-memory field that forget_cloud_secrets clears is set first, so the last check sees
    // each one reset.
    state.device = DeviceRecord{"d", "n", SecretKey{}};
    state.account_id = "acc";
    state.vault_key = VaultKey{"kid", SecretKey{}};
  }
  forget_cloud_secrets(state);
  EXPECT_EQ(store->forgets(),
            (std::vector<std::string>{"cloud-session", "cloud-device", "cloud-dek", "cloud-pairing",
                                      "cloud-dek-start"}));
  EXPECT_EQ(store->text("cloud-device"), std::nullopt);
  EXPECT_EQ(store->text("cloud-dek"), std::nullopt);
  auto warned = log.with_message("a cloud secret could not be forgotten");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("secret"), "cloud-session");
  EXPECT_EQ(warned[0].field("error"), "removing cloud-session.secret: permission denied");
  std::lock_guard lock(state.lock);
  EXPECT_FALSE(state.session || state.token || state.device || state.account_id || state.vault_key);
}

TEST(AcceptTokenAnswer, HoldsTheTokenForItsLifetimeLessAMinute) {
  const Issuer issuer{"https://issuer.example", "client", "", "", std::nullopt};
  // Worked cases: with no expires_in the token is held 240 s, and 3600 gives 3540 s, one minute
  // less. 65, 60 and 0 are floored at 10 s. 2^62 and UINT64_MAX are capped at 86400 s.
  const struct {
    std::optional<uint64_t> expires_in;
    std::chrono::seconds held;
  } cases[] = {{std::nullopt, 240s}, {3600, 3540s}, {65, 10s}, {60, 10s}, {0, 10s},
               {uint64_t{1} << 62, 86400s}, {UINT64_MAX, 86400s}};
  for (const auto& k : cases) {
    TokenAnswer answer;
    answer.access_token = "a";
    answer.expires_in = k.expires_in;
    // The deadline is set inside the call, so it must lie between before + held and after + held.
    const auto before = std::chrono::steady_clock::now();
    auto held = accept_token_answer(answer, issuer, std::nullopt);
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(held);
    EXPECT_GE(held->deadline - before, k.held) << k.expires_in.value_or(0);
    EXPECT_LE(held->deadline - after, k.held) << k.expires_in.value_or(0);
    EXPECT_FALSE(held->claims);
  }
}

TEST(AcceptTokenAnswer, ChecksTheIdToken) {
  const Issuer issuer{"https://issuer.example", "b", "", "", std::nullopt};
  const int64_t now = unix_now();
  // Tokens with alg none and an empty signature part are accepted in these cases; only the header
  // and claims are built.
  auto jwt = [](const std::string& claims) { return b64url(R"({"alg":"none"})") + "." + b64url(claims) + "."; };
  auto claims = [&](const std::string& iss, const std::string& aud, int64_t exp, const std::string& extra = "") {
    return jwt(R"({"iss":")" + iss + R"(","sub":"s","aud":)" + aud + R"(,"exp":)" + std::to_string(exp) + extra + "}");
  };
  const std::string fine = claims("https://issuer.example", R"("b")", now + 600, R"(,"nonce":"n1","email":"e@x")");
  // Accepted: an audience array that contains the client, an issuer with trailing slashes, expiry
  // 100 s ago, and a nonce in the token when none was expected. Refused: expiry 121 s ago, an
  // audience that is or lacks the client, another issuer or a longer host, a nonce that differs or
  // is missing when one is expected, and claims that do not parse.
  const struct {
    std::optional<std::string> id_token;
    std::optional<std::string> nonce;
    std::string failure;  // empty: accepted
  } cases[] = {
      {fine, "n1", ""},
      {fine, std::nullopt, ""},
      {claims("https://issuer.example", R"(["a","b"])", now), std::nullopt, ""},
      {claims("https://issuer.example//", R"("b")", now), std::nullopt, ""},
      {claims("https://issuer.example", R"("b")", now - 100), std::nullopt, ""},
      {claims("https://issuer.example", R"("b")", now - 121), std::nullopt, "the ID token has expired"},
      {claims("https://issuer.example", "5", now), std::nullopt, "the ID token is for another client"},
      {claims("https://issuer.example", R"(["a"])", now), std::nullopt, "the ID token is for another client"},
      {claims("https://other.example/", R"("b")", now), std::nullopt, "the ID token is from https://other.example/"},
      {claims("https://issuer.example.evil", R"("b")", now), std::nullopt,
       "the ID token is from https://issuer.example.evil"},
      {fine, "n2", "the ID token's nonce does not match"},
      {claims("https://issuer.example", R"("b")", now), "n1", "the ID token's nonce does not match"},
      {std::nullopt, "n1", "the sign-in returned no ID token"},
      {"onlyonepiece", std::nullopt, "the ID token is not a JWT"},
      // {"a":1} in Base64 with its padding left on.
      {"e30.eyJhIjoxfQ==.sig", std::nullopt, "the ID token is not a JWT"},
      {"e30.!!!.sig", std::nullopt, "the ID token is not a JWT"},
      {jwt("[1]"), std::nullopt, "the ID token's claims: invalid type: sequence, expected struct IdClaims"},
      {jwt(R"({"iss":"x","aud":"b","exp":1})"), std::nullopt, "the ID token's claims: missing field `sub`"},
      {jwt(R"({"iss":"x","sub":"s","aud":"b","exp":1.5})"), std::nullopt,
       "the ID token's claims: invalid type: floating point `1.5`, expected i64"},
      {jwt("{"), std::nullopt, "the ID token's claims: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& k : cases) {
    TokenAnswer answer;
    answer.access_token = "a";
    answer.id_token = k.id_token;
    auto held = accept_token_answer(answer, issuer, k.nonce);
    if (k.failure.empty()) {
      EXPECT_TRUE(held) << k.id_token.value_or("") << ": " << account_error_text(held.error());
    } else {
      ASSERT_FALSE(held) << k.id_token.value_or("");
      EXPECT_EQ(held.error(), AccountError{AccountError::Message{k.failure}}) << k.id_token.value_or("");
    }
  }
  // The claims of an accepted token are held, as the email and sub checks show.
  TokenAnswer answer;
  answer.access_token = "a";
  answer.id_token = fine;
  auto held = accept_token_answer(answer, issuer, "n1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->claims->email, "e@x");
  EXPECT_EQ(held->claims->sub, "s");
}

TEST(KeptSession, IsWrittenByteForByteAndReadBack) {
  const KeptSession bare{"rt-1", {"https://i.example", "c", "https://i.example/a", "https://i.example/t", std::nullopt},
                         "ada@example.com", std::nullopt, std::nullopt};
  // Member order is fixed and absent optionals are written as null, so the stored bytes are stable
  // from one write to the next.
  EXPECT_EQ(kept_session_json(bare),
            R"({"refresh":"rt-1","issuer":{"issuer":"https://i.example","client_id":"c",)"
            R"("authorization_endpoint":"https://i.example/a","token_endpoint":"https://i.example/t",)"
            R"("revocation_endpoint":null},"email":"ada@example.com","auth_time":null,"sub":null})");
  // The refresh value holds a quote, a backslash, a newline and a non-ASCII letter. The first
  // three are written as JSON escapes, and the letter stays as UTF-8.
  const KeptSession full{
      "r\"\\\n\u00e9", {"https://i", "c", "a", "t", "https://i/revoke"}, "", 1700000000, "acct-7"};
  EXPECT_EQ(kept_session_json(full),
            "{\"refresh\":\"r\\\"\\\\\\n\u00e9\",\"issuer\":{\"issuer\":\"https://i\",\"client_id\":\"c\","
            "\"authorization_endpoint\":\"a\",\"token_endpoint\":\"t\",\"revocation_endpoint\":\"https://i/revoke\"},"
            "\"email\":\"\",\"auth_time\":1700000000,\"sub\":\"acct-7\"}");
  for (const auto& session : {bare, full}) EXPECT_EQ(read_kept_session(kept_session_json(session)), session);
  // Sessions kept before the subject was recorded still read, without one.
  EXPECT_EQ(read_kept_session(
                R"({"refresh":"rt-1","issuer":{"issuer":"https://i.example","client_id":"c",)"
                R"("authorization_endpoint":"https://i.example/a","token_endpoint":"https://i.example/t",)"
                R"("revocation_endpoint":null},"email":"ada@example.com","auth_time":null})"),
            bare);

  // A missing issuer member is an error, while a missing sub reads as nullopt.
  EXPECT_EQ(read_kept_session(R"({"refresh":"r","email":"e","auth_time":null})").error().text(),
            "missing field `issuer`");
  EXPECT_EQ(read_kept_session("[]").error().text(), "invalid type: sequence, expected struct KeptSession");
}

TEST(AccountErrorText, WordsEachKind) {
  EXPECT_EQ(account_error_text({AccountError::Cancelled{}}), "the sign-in was cancelled");
  EXPECT_EQ(account_error_text({AccountError::TimedOut{}}), "the sign-in did not finish in time");
  EXPECT_EQ(account_error_text({AccountError::IssuerRefused{"access_denied"}}), "the issuer refused: access_denied");
  EXPECT_EQ(account_error_text({HttpError{HttpError::Refused{"e", std::nullopt, 400}}}), "the server refused: 400 e");
  EXPECT_EQ(account_error_text({AccountError::Message{"as it stands"}}), "as it stands");
}

}  // namespace
}  // namespace morvel::cloud
