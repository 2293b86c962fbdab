// The SignIn job against the fake, with a scripted browser: the service's
// capabilities, the issuer's discovery, the authorization URL, the token
// answer and what the account shows after.
#include "cloud/sign_in.h"

#include <gtest/gtest.h>

#include <future>

#include "cloud/loopback_query.h"
#include "cloud/loopback_sign_in.h"
#include "cloud/testing/browser.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/signed_in.h"
#include "cloud/testing/status_log.h"
#include "cloud/testing/test_support.h"

namespace morvel::cloud {
namespace {

using namespace std::chrono_literals;
using testing::b64url;
using testing::CannedAnswer;
using testing::CloudLogCapture;
using testing::FakeCloud;
using testing::kEmail;
using testing::MemorySecretStore;
using testing::StatusLog;


// A 200 answer with the given body, for scripting the fake.
CannedAnswer answer(std::string body) { return testing::canned(200, std::move(body)); }

class SignInTest : public ::testing::Test {
 protected:
  // account_id is the subject the fake assigns, and token_answer puts it in the sub claim.
  SignInTest() { account_id = fake.add_account(kEmail); }
  ~SignInTest() override {
    // The cancel flag is set before waiting on the job, which may still be waiting for a browser
    // visit that never comes.
    state.sign_in_cancelled = true;
    if (running.valid()) running.wait();
  }

  // Starts the job on a thread of its own, as the "cloud" thread runs it.
  void start(bool prompt = false) {
    // launch::async forces a thread of its own. The future is kept so outcome(), sign_in_url() and
    // the destructor can wait on it.
    running = std::async(std::launch::async, [this, prompt] { return sign_in(state, prompt); });
  }
  // The sign-in URL once it is published, or nothing when the job ended
  // without one.
  std::optional<std::string> sign_in_url() {
    auto shown = log->wait_for([&](const AccountStatus& s) {
      // Stops waiting once a URL is shown or the job has ended, so a job that fails early does not
      // leave the test waiting for a URL.
      return s.sign_in_url.has_value() || running.wait_for(0ms) == std::future_status::ready;
    });
    if (!shown || !shown->sign_in_url) return std::nullopt;
    return shown->sign_in_url;
  }
  AccountResult<void> outcome() {
    EXPECT_EQ(running.wait_for(30s), std::future_status::ready) << "the sign-in did not end";
    return running.get();
  }
  // Signs in through the browser as `email` and gives the job's outcome.
  AccountResult<void> browse(const std::string& email = kEmail) {
    auto url = sign_in_url();
    EXPECT_TRUE(url);
    if (url) {
      EXPECT_EQ(testing::sign_in_with_browser(fake, *url, email).status, 200);
    }
    return outcome();
  }

  // A token answer for this sign-in, with the nonce of its URL.
  std::string token_answer(const std::string& url, std::string_view extra) {
    // The nonce is read from the published URL, so the ID token passes this sign-in's nonce check.
    auto nonce = query_value(parse_callback_query(url.substr(url.find('?') + 1)), "nonce").value();
    const std::string claims = R"({"iss":")" + fake.issuer() + R"(","sub":")" + account_id +
                               R"(","aud":"morvel-agent","exp":)" + std::to_string(testing::unix_seconds() + 600) +
                               R"(,"nonce":")" + nonce + R"(","email":"ada@example.com"})";
    // extra is spliced in just before the closing brace, so it must start with a comma. When extra
    // is empty, the answer has no refresh_token.
    return R"({"access_token":")" + fake.issue_access_token(kEmail) + R"(","id_token":")" +
           b64url(R"({"alg":"none"})") + "." + b64url(claims) + R"(.")" + std::string(extra) + "}";
  }

  FakeCloud fake;
  std::string account_id;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::shared_ptr<StatusLog> log = std::make_shared<StatusLog>();
  // log->sink() receives each published AccountStatus, and the tests read the newest one with
  // log->last().
  CloudState state{fake.base_url(), store, log->sink(), testing::tuning_for(fake)};
  std::future<AccountResult<void>> running;
};

TEST_F(SignInTest, ANewAccountWaitsForItsTermsThenRegisters) {
  start();
  ASSERT_TRUE(browse());
  AccountStatus shown = *log->last();
  EXPECT_EQ(shown.state, AccountState::NeedsTerms);
  EXPECT_EQ(shown.terms_version, "2024-01");
  EXPECT_EQ(shown.email, kEmail);
  EXPECT_FALSE(shown.sign_in_url);
  // No registration is posted for a new account until register_device is called with the terms
  // version.
  EXPECT_EQ(fake.count("POST", "/v1/account/register"), 0u);

  // The session and the vault key of the sign-in are held; the session is kept.
  auto kept = read_kept_session(store->text("cloud-session").value());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->email, kEmail);
  EXPECT_EQ(kept->sub, account_id);
  EXPECT_EQ(kept->issuer, testing::issuer_of(fake));
  EXPECT_TRUE(kept->auth_time);
  // take_vault_key hands over the vault key held by the sign-in.
  auto vault_key = take_vault_key(state);
  ASSERT_TRUE(vault_key);
  EXPECT_EQ(*vault_key, fake.vault_key(kEmail));

  ASSERT_TRUE(register_device(state, "2024-01"));
  shown = *log->last();
  EXPECT_EQ(shown.state, AccountState::SignedIn);
  ASSERT_EQ(shown.devices.size(), 1u);
  EXPECT_EQ(shown.this_device, shown.devices[0].id);
  EXPECT_FALSE(shown.terms_version);
  EXPECT_TRUE(is_signed_in(state));
}

TEST_F(SignInTest, ASecondComputerOnTheAccountRegistersAtOnce) {
  // With the account already signed in on another computer, this one registers during the sign-in
  // with the terms version from the capabilities.
  CloudState first(fake.base_url(), std::make_shared<MemorySecretStore>(), {}, testing::tuning_for(fake));
  ASSERT_TRUE(testing::sign_in_directly(fake, first, kEmail));
  start();
  ASSERT_TRUE(browse());
  AccountStatus shown = *log->last();
  EXPECT_EQ(shown.state, AccountState::SignedIn);
  EXPECT_EQ(shown.devices.size(), 2u);
  EXPECT_EQ(shown.this_device, state.device->id);
  auto registered = fake.wait_for([](const auto& r) { return r.path == "/v1/account/register"; }, 1s);
  ASSERT_TRUE(registered);
  // The registration body carries the capabilities' terms version.
  EXPECT_NE(registered->body.find(R"("termsVersion":"2024-01")"), std::string::npos);
}

TEST_F(SignInTest, TheAuthorizationUrlHoldsNinePairsOrTenWithThePrompt) {
  for (bool prompt : {false, true}) {
    SCOPED_TRACE(prompt);
    // Statuses left from the previous pass are skipped by waiting from this count.
    const size_t from = log->count();
    auto browser_part = std::async(std::launch::async, [&] {
      auto client = new_cloud_client(state);
      return loopback_sign_in(state, *client, testing::issuer_of(fake), prompt).has_value();
    });
    auto shown = log->wait_for([](const AccountStatus& s) { return s.sign_in_url.has_value(); }, 30s, from);
    ASSERT_TRUE(shown);
    const std::string url = *shown->sign_in_url;
    ASSERT_TRUE(url.starts_with(fake.authorization_endpoint() + "?"));
    const std::string query = url.substr(url.find('?') + 1);
    std::vector<std::string> names;
    for (const auto& [name, value] : parse_callback_query(query)) names.push_back(name);
    // The comparison checks the order of the names, not only their presence.
    std::vector<std::string> expected = {"response_type", "client_id", "redirect_uri", "scope", "state", "nonce",
                                         "code_challenge", "code_challenge_method", "vault_public_key"};
    if (prompt) expected.push_back("prompt");
    EXPECT_EQ(names, expected);
    // The scope is exactly openid and email, with a percent-encoded space.
    EXPECT_NE(query.find("&scope=openid%20email&"), std::string::npos);
    // The redirect URI is the loopback address, percent-encoded, and it ends in /callback.
    EXPECT_NE(query.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    EXPECT_NE(query.find("%2Fcallback&"), std::string::npos);
    auto pairs = parse_callback_query(query);
    EXPECT_EQ(query_value(pairs, "state")->size(), 22u);
    EXPECT_EQ(query_value(pairs, "nonce")->size(), 22u);
    EXPECT_EQ(query_value(pairs, "code_challenge")->size(), 43u);
    EXPECT_EQ(query_value(pairs, "vault_public_key")->size(), 43u);
    EXPECT_EQ(query_value(pairs, "prompt"), prompt ? std::optional<std::string>("login") : std::nullopt);
    EXPECT_EQ(shown->state, AccountState::SigningIn);
    EXPECT_EQ(testing::sign_in_with_browser(fake, url, kEmail).status, 200);
    EXPECT_TRUE(browser_part.get());
    EXPECT_FALSE(log->last()->sign_in_url);
  }
}

TEST(CapabilitiesRecord, IsReadStrictly) {
  const std::string base =
      R"("version":"1","minClient":"0.0.1","issuer":"https://i","clientId":"c","termsVersion":"t")";
  struct Case {
    std::string body, error;  // empty error: reads
  };
  // Cases that fail: an unknown member, a missing member, an idp other than mock or oidc, and a
  // non-string feature, each with the reader's exact text.
  const std::vector<Case> cases = {
      {"{" + base + R"(,"idp":"mock","features":[]})", ""},
      {"{" + base + R"(,"idp":"oidc","features":["sync"]})", ""},
      {"{" + base + R"(,"idp":"mock","features":[],"beta":true})",
       "unknown field `beta`, expected one of `version`, `minClient`, `issuer`, `clientId`, `idp`, `termsVersion`, "
       "`features`"},
      {"{" + base + R"(,"idp":"mock"})", "missing field `features`"},
      {"{" + base + R"(,"idp":"saml","features":[]})", "unknown variant `saml`, expected `mock` or `oidc`"},
      {"{" + base + R"(,"idp":"mock","features":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = read_capabilities(nlohmann::json::parse(c.body));
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << c.body;
  }
}

TEST_F(SignInTest, UnreadableCapabilitiesEndTheSignInBeforeAnyBrowserStep) {
  fake.script("GET", "/v1/capabilities",
              answer(R"({"version":"1","minClient":"0.0.1","issuer":")" + fake.issuer() +
                     R"(","clientId":"morvel-agent","idp":"mock","termsVersion":"t"})"));
  auto done = sign_in(state, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(account_failure_text(done.error()),
            "the server's answer could not be read: /v1/capabilities: missing field `features`");
  // Nothing was published and discovery was never fetched: the capabilities fail first.
  EXPECT_EQ(log->count(), 0u);
  EXPECT_EQ(fake.count("GET", "/oidc/.well-known/openid-configuration"), 0u);
}

TEST_F(SignInTest, TrailingSlashesOfTheIssuerDoNotCount) {
  fake.script("GET", "/v1/capabilities",
              answer(R"({"version":"1","minClient":"0.0.1","issuer":")" + fake.issuer() +
                     R"(///","clientId":"morvel-agent","idp":"oidc","termsVersion":"2024-01","features":[]})"));
  start();
  ASSERT_TRUE(browse());
  // The issuer is kept without the slashes the capabilities added.
  EXPECT_EQ(state.session->issuer.issuer, fake.issuer());
}

TEST_F(SignInTest, ADiscoveryDocumentOfAnotherIssuerIsRefused) {
  fake.script("GET", "/oidc/.well-known/openid-configuration",
              answer(R"({"issuer":"https://elsewhere.example/","authorization_endpoint":"a","token_endpoint":"t"})"));
  auto done = sign_in(state, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), AccountFailure{HttpError{HttpError::Unreadable{
                              "the discovery document names https://elsewhere.example/, not " + fake.issuer()}}});
}

// The browser would carry the state, the challenge and the vault public
// key there: an address the server policy refuses is never published.
TEST_F(SignInTest, AnAuthorizationEndpointTheServerPolicyRefusesEndsTheSignInBeforeTheBrowser) {
  // Each address fails the server URL policy. The failure comes before any status is published, so
  // no sign-in URL ever shows.
  for (const std::string endpoint : {"http://elsewhere.example/authorize", "http://localhost@elsewhere.example/a",
                                     "javascript:alert(1)", "file:///etc/passwd", "//elsewhere.example/authorize"}) {
    SCOPED_TRACE(endpoint);
    fake.script("GET", "/oidc/.well-known/openid-configuration",
                answer(nlohmann::json{{"issuer", fake.issuer()},
                                      {"authorization_endpoint", endpoint},
                                      {"token_endpoint", fake.token_endpoint()}}
                           .dump()));
    auto done = sign_in(state, false);
    ASSERT_FALSE(done);
    EXPECT_EQ(account_failure_text(done.error()),
              endpoint + " is not HTTPS, and plain HTTP is only allowed to this computer");
    EXPECT_EQ(log->count(), 0u) << "a status was published";
    EXPECT_FALSE(account_status(state).sign_in_url);
  }
}

TEST_F(SignInTest, ATokenAnswerWithoutARefreshTokenIsRefused) {
  start();
  auto url = sign_in_url();
  ASSERT_TRUE(url);
  // The answer has an ID token but no refresh_token. sign_in refuses it, so no session is held or
  // stored.
  fake.script("POST", "/oidc/token", answer(token_answer(*url, "")));
  testing::sign_in_with_browser(fake, *url, kEmail);
  auto done = outcome();
  ASSERT_FALSE(done);
  EXPECT_EQ(account_failure_text(done.error()), "the issuer gave no refresh token");
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(store->text("cloud-session"));
}

TEST_F(SignInTest, AVaultSealThatDoesNotOpenIsLoggedAndTheSignInGoesOn) {
  CloudLogCapture logs;
  start();
  auto url = sign_in_url();
  ASSERT_TRUE(url);
  // A sealed vault key that does not open is logged once as a warning. The sign-in still succeeds,
  // with no vault key held.
  fake.script("POST", "/oidc/token",
              answer(token_answer(*url, R"(,"refresh_token":")" + fake.issue_refresh_token(kEmail) +
                                            R"(","vault_sealed":"x1.AAAA.AAAA.AAAA.AAAA")")));
  testing::sign_in_with_browser(fake, *url, kEmail);
  ASSERT_TRUE(outcome());
  EXPECT_FALSE(take_vault_key(state));
  auto warned = logs.with_message("the vault key from the sign-in did not open");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].target, "morvel_cloud::session");
  EXPECT_EQ(warned[0].field("error"), "\"it does not open\"");
}

TEST_F(SignInTest, TheIssuersRefusalEndsTheSignIn) {
  fake.fail_next_authorization("access_denied");
  start();
  auto url = sign_in_url();
  ASSERT_TRUE(url);
  EXPECT_EQ(testing::sign_in_with_browser(fake, *url, kEmail).status, 400);
  auto done = outcome();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), AccountFailure{AccountError{AccountError::IssuerRefused{"access_denied"}}});
  // The URL stays until the failure is noted.
  EXPECT_TRUE(account_status(state).sign_in_url);
  // Noting the failure sets the problem to SignInRefused and the state to SignedOut, and it clears
  // the URL.
  note_account_failure(state, done.error());
  EXPECT_EQ(log->last()->problem, AccountProblem::SignInRefused);
  EXPECT_EQ(log->last()->state, AccountState::SignedOut);
  EXPECT_FALSE(log->last()->sign_in_url);
}

}  // namespace
}  // namespace morvel::cloud
