// The account and device requests against the fake: the 401 rule, what a
// refusal of /me means, strict reading of the answers, the registration's
// body and the sign-out.
#include "cloud/endpoints.h"

#include <gtest/gtest.h>

#include "cloud/authorised.h"
#include "cloud/device.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/signed_in.h"
#include "cloud/testing/status_log.h"
#include "cloud/testing/test_support.h"
#include "cloud/url.h"
#include "proto/results.h"

namespace morvel::cloud {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::CloudLogCapture;
using testing::FakeCloud;
using testing::kEmail;
using testing::MemorySecretStore;
using testing::StatusLog;


// Builds an error answer in the JSON form the client reads; for example, refusal(403, "forbidden")
// gives a 403 with {"error":"forbidden","message":"no"}.
CannedAnswer refusal(int status, const std::string& code) {
  return testing::canned(status, R"({"error":")" + code + R"(","message":"no"})");
}

// A computer signed in at the fake and registered with the account.
class EndpointsTest : public ::testing::Test {
 protected:
  // Every test starts signed in at the fake with one account, and the fake's request log is
  // cleared, so the counts cover only the test's own requests.
  EndpointsTest() {
    fake.add_account(kEmail);
    EXPECT_TRUE(testing::sign_in_directly(fake, state, kEmail));
    fake.clear_log();
  }

  size_t me_requests() { return fake.count("GET", "/v1/account/me"); }
  size_t token_posts() { return fake.count("POST", "/oidc/token"); }

  FakeCloud fake;
  // Members are built in the order they are declared, so state comes last and can take the fake's
  // URL, the store and the log's sink.
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::shared_ptr<StatusLog> log = std::make_shared<StatusLog>();
  CloudState state{fake.base_url(), store, log->sink(), testing::tuning_for(fake)};
};

TEST_F(EndpointsTest, RegisteringSignsInWithTheAccountsComputers) {
  // This is the status published by the constructor's sign-in; the one listed device is this
  // computer, marked current and named as this_device.
  AccountStatus shown = *log->last();
  EXPECT_EQ(shown.state, AccountState::SignedIn);
  EXPECT_EQ(shown.email, kEmail);
  ASSERT_EQ(shown.devices.size(), 1u);
  EXPECT_EQ(shown.devices[0].id, state.device->id);
  EXPECT_EQ(shown.devices[0].platform, Platform::Linux);
  EXPECT_TRUE(shown.devices[0].current);
  EXPECT_EQ(shown.this_device, state.device->id);
  EXPECT_FALSE(shown.terms_version);
  EXPECT_TRUE(is_signed_in(state));
}

TEST_F(EndpointsTest, AnInvalidTokenIsRefreshedAndTheRequestSentOnceMore) {
  // Only the first /me gets the scripted 401, and the next gets the fake's normal answer. Two /me
  // requests and one token POST therefore mean exactly one refresh and one resend.
  fake.script("GET", "/v1/account/me", refusal(401, "invalid_token"));
  ASSERT_TRUE(fetch_me(state));
  EXPECT_EQ(me_requests(), 2u);
  EXPECT_EQ(token_posts(), 1u);  // forced, although the held token looked valid
  EXPECT_EQ(log->last()->state, AccountState::SignedIn);
}

TEST_F(EndpointsTest, ASecondInvalidTokenMeansSignedOutWithoutAThirdRequest) {
  fake.script("GET", "/v1/account/me", refusal(401, "invalid_token"));
  // With both tries refused, fetch_me gives up as signed out after the second request, without a
  // third.
  fake.script("GET", "/v1/account/me", refusal(401, "invalid_token"));
  auto done = fetch_me(state);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is_signed_out());
  EXPECT_EQ(me_requests(), 2u);
}

TEST_F(EndpointsTest, DeviceUnknownSignsOutOnlyAComputerTheAccountKnew) {
  fake.script("GET", "/v1/account/me", refusal(401, "device_unknown"));
  auto known = fetch_me(state);
  ASSERT_FALSE(known);
  EXPECT_TRUE(known.error().is_signed_out());

  {
    std::lock_guard cloud(state.lock);
    // Once this_device is cleared, the same device_unknown 401 no longer signs out and comes back
    // as the raw refusal.
    state.status.this_device.reset();
  }
  fake.script("GET", "/v1/account/me", refusal(401, "device_unknown"));
  auto unknown = fetch_me(state);
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(unknown.error().http());
  EXPECT_TRUE(unknown.error().http()->is_refusal(401, "device_unknown"));
}

TEST_F(EndpointsTest, A403OnMeSignsOutOnlyForAnAccountThatIsGone) {
  for (const auto& [code, signs_out] : std::vector<std::pair<std::string, bool>>{
           {"not_registered", true}, {"account_deleted", true}, {"forbidden", false}, {"unknown", false}}) {
    SCOPED_TRACE(code);
    fake.script("GET", "/v1/account/me", refusal(403, code));
    auto done = fetch_me(state);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().is_signed_out(), signs_out);
    // Only ordinary refusals go on to note_account_failure; the checks below show the problem
    // marked Failed while the session, the device record and the kept "cloud-device" secret all
    // stay.
    if (signs_out) continue;
    // An ordinary refusal: the problem "failed", every secret kept.
    note_account_failure(state, done.error());
    EXPECT_EQ(log->last()->problem, AccountProblem::Failed);
    EXPECT_EQ(log->last()->state, AccountState::SignedIn);
    EXPECT_TRUE(state.session && state.device && store->text("cloud-device"));
  }
}

TEST_F(EndpointsTest, A403OnRegisterIsAnOrdinaryRefusal) {
  fake.script("POST", "/v1/account/register", refusal(403, "not_registered"));
  auto done = register_device(state, "2024-01");
  ASSERT_FALSE(done);
  ASSERT_TRUE(done.error().http());
  EXPECT_TRUE(done.error().http()->is_refusal(403, "not_registered"));
}

TEST_F(EndpointsTest, AMeThatDoesNotReadChangesNothing) {
  const std::string device = R"({"id":"d","name":"n","platform":"linux","appVersion":"0.0.1",)"
                             R"("firstSeen":1,"lastSeen":2,"paired":false)";
  const std::string account = R"({"id":"other","email":"x@example.com","termsVersion":"t","createdAt":5)";
  struct Case {
    std::string body, why;
  };
  // Each body breaks the strict reading once, in this order: an unknown field in the account, a
  // device without current, an unknown top-level field, an unknown platform, and an empty body
  // read as null.
  for (const Case& c : std::vector<Case>{
           {R"({"account":)" + account + R"(,"extra":1},"devices":[)" + device + R"(,"current":true}]})",
            "/v1/account/me: unknown field `extra`, expected one of `id`, `email`, `termsVersion`, `createdAt`"},
           {R"({"account":)" + account + R"(},"devices":[)" + device + "}]}",
            "/v1/account/me: missing field `current`"},
           {R"({"account":)" + account + R"(},"devices":[],"more":[]})",
            "/v1/account/me: unknown field `more`, expected one of `account`, `devices`"},
           {R"({"account":)" + account + R"(},"devices":[)" + device + R"(,"platform":"beos","current":true}]})",
            "/v1/account/me: unknown variant `beos`, expected one of `linux`, `macos`, `windows`"},
           {"", "/v1/account/me: invalid type: null, expected struct Me"},
       }) {
    SCOPED_TRACE(c.body);
    // The status and the publish count are taken before the fetch, so the checks after it show
    // that a rejected answer publishes nothing and changes no devices.
    const auto before = *log->last();
    const size_t published = log->count();
    fake.script("GET", "/v1/account/me", testing::canned(200, c.body));
    auto done = fetch_me(state);
    ASSERT_FALSE(done);
    EXPECT_EQ(account_failure_text(done.error()), "the server's answer could not be read: " + c.why);
    EXPECT_EQ(log->count(), published);
    EXPECT_EQ(account_status(state).devices.size(), before.devices.size());
    // "other" is the account id in every bad body, so it must never reach the state.
    EXPECT_NE(account_id(state), "other");
  }
}

// Needs no fake or signed-in state: register_body is compared byte for byte.
TEST(RegisterBody, IsCompactInOrderWithThePublicKeyOfTheKeptPrivateKey) {
  // The private key and its public value from RFC 7748, section 6.1.
  DeviceRecord device{"5b1f6f9e-0c1d-4e2a-9b3c-4d5e6f708192", "Den \"Studio\"",
                      key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")};
  // The expected text fixes the field order, the compact form, the escaping of the quoted name,
  // and a public key worked out from the private one.
  EXPECT_EQ(register_body(device, "0.0.1", "2024-01"),
            R"({"device":{"id":"5b1f6f9e-0c1d-4e2a-9b3c-4d5e6f708192","name":"Den \"Studio\"","platform":"linux",)"
            R"("appVersion":"0.0.1","publicKey":"8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},)"
            R"("termsVersion":"2024-01"})");
}

TEST_F(EndpointsTest, RegisteringTwiceSendsTheSameKeyAndTheBodyIsRebuiltForTheSecondTry) {
  // One 401 makes the registration go twice. Equal bodies show the same key both times, and the
  // last check ties the body to the held record.
  fake.script("POST", "/v1/account/register", refusal(401, "invalid_token"));
  ASSERT_TRUE(register_device(state, "2024-02"));
  auto requests = fake.requests();
  std::vector<std::string> bodies;
  for (const auto& r : requests) {
    if (r.path == "/v1/account/register") bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0], register_body(*state.device, "0.0.1", "2024-02"));
}

TEST_F(EndpointsTest, SignOutRemovesThisComputerAndEndsTheSession) {
  const std::string device_id = state.device->id;
  const std::string refresh = state.session->refresh;
  // Session and key secrets are put in the store beforehand, so the final loop shows that the
  // sign-out removes every one of them.
  for (auto name : {kSessionSecret, kDekSecret}) store->put(std::string(name), "kept");
  sign_out_device(state);
  // Each request is looked for by method or path, with a wait of up to one second.
  auto removal = fake.wait_for([&](const auto& r) { return r.method == "DELETE"; }, 1s);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->path, "/v1/devices/" + device_id);
  EXPECT_EQ(removal->header("x-morvel-device"), device_id);
  auto revoke = fake.wait_for([](const auto& r) { return r.path == "/oidc/revoke"; }, 1s);
  ASSERT_TRUE(revoke);
  // The revocation is a form carrying the percent-encoded refresh token, the hint and the client
  // id, with no Authorization header.
  EXPECT_EQ(revoke->body, "token=" + percent_encode(refresh) + "&token_type_hint=refresh_token&client_id=morvel-agent");
  EXPECT_EQ(revoke->header("authorization"), "");

  // Comparing the JSON of the last published status with the signed-out status for the fake's URL
  // checks every field at once.
  EXPECT_EQ(proto::account_status_json(*log->last()), proto::account_status_json(signed_out_status(fake.base_url())));
  EXPECT_FALSE(state.session || state.token || state.device || state.account_id);
  for (auto name : {kSessionSecret, kDeviceSecret, kDekSecret}) EXPECT_FALSE(store->text(std::string(name)));
}

TEST_F(EndpointsTest, SignOutDoesWhatItCanAndAlwaysEndsSignedOut) {
  struct Case {
    std::string name;
    std::function<void(CloudState&)> arrange;
    size_t deletes, revokes;
  };
  // Each case removes one piece under the lock before the sign-out; the counts of DELETE and
  // revoke requests show what could still be sent.
  const std::vector<Case> cases = {
      {"without a token it only revokes", [](CloudState& s) { s.token.reset(); }, 0, 1},
      {"without a revocation endpoint it only removes the device",
       [](CloudState& s) { s.session->issuer.revocation_endpoint.reset(); }, 1, 0},
      {"without a session it sends nothing", [](CloudState& s) { s.session.reset(); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed in again because the previous case ended signed out.
    ASSERT_TRUE(testing::sign_in_directly(fake, state, kEmail));
    fake.clear_log();
    {
      std::lock_guard cloud(state.lock);
      c.arrange(state);
    }
    sign_out_device(state);
    size_t deletes = 0;
    for (const auto& r : fake.requests()) deletes += r.method == "DELETE";
    EXPECT_EQ(deletes, c.deletes);
    EXPECT_EQ(fake.count("POST", "/oidc/revoke"), c.revokes);
    EXPECT_EQ(log->last()->state, AccountState::SignedOut);
    EXPECT_FALSE(state.session || state.device);
  }
}

TEST(SignOut, WithTheServiceUnreachableStillEndsSignedOutWithTwoInfoLines) {
  // A closed local port makes every request fail, and retry waits of 1 ms keep the test short; the
  // state is filled in by hand, with the revocation endpoint on the same port.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  auto store = std::make_shared<MemorySecretStore>();
  auto log = std::make_shared<StatusLog>();
  CloudTuning tuning;
  tuning.http.retry_waits = {1ms, 1ms};
  CloudState state(nowhere, store, log->sink(), tuning);
  state.session = KeptSession{"rt-1", {nowhere, "c", nowhere + "/a", nowhere + "/t", nowhere + "/revoke"},
                              kEmail, std::nullopt, std::nullopt};
  state.token = HeldToken{"at-1", std::chrono::steady_clock::now() + 1h, std::nullopt, std::nullopt, std::nullopt};
  state.device = DeviceRecord{"d-1", "Den", SecretKey()};
  CloudLogCapture logs;
  sign_out_device(state);
  EXPECT_EQ(log->last()->state, AccountState::SignedOut);
  std::vector<std::string> lines;
  for (const auto& e : logs.events()) {
    if (e.target == "morvel_cloud::account" && e.level == LogLevel::Info) lines.push_back(e.message);
  }
  // Exactly two Info lines on the account target, one per failed request, with the removal logged
  // before the revocation.
  EXPECT_EQ(lines, (std::vector<std::string>{"the device was not removed from the account",
                                             "the session was not ended at the issuer"}));
}

TEST_F(EndpointsTest, TheDeviceIdIsOnePathSegment) {
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"a%b", "/v1/devices/a%25b"}, {"a/b", ""}, {"..", ""}}) {
    ASSERT_TRUE(testing::sign_in_directly(fake, state, kEmail));
    fake.clear_log();
    {
      std::lock_guard cloud(state.lock);
      state.device->id = id;
    }
    CloudLogCapture logs;
    sign_out_device(state);
    std::vector<std::string> deleted;
    for (const auto& r : fake.requests()) {
      if (r.method == "DELETE") deleted.push_back(r.path);
    }
    EXPECT_EQ(deleted, path.empty() ? std::vector<std::string>{} : std::vector<std::string>{path});
    if (path.empty()) {
      auto lines = logs.with_message("the device was not removed from the account");
      ASSERT_EQ(lines.size(), 1u);
      // The error field is logged as quoted text that contains the rejected id.
      EXPECT_EQ(lines[0].field("error"), "\"" + id + " is not a device id\"");
    }
  }
}

}  // namespace
}  // namespace morvel::cloud
