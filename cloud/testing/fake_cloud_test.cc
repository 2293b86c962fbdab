/*
 * Exercises the fake cloud over real HTTP, from sign-in through registration, sync and event
 * streams. The fixture adds one account, builds an HTTP client aimed at the fake's base URL and
 * issues an access token for that account. Sign-in goes through authorize, where the fake's
 * scripted browser visits the authorization URL and returns a code, and then through exchange,
 * which posts that code with its PKCE verifier to the token endpoint. Service calls go through
 * call, which always sends the fixture's current token, so a test switches identity by assigning a
 * new token. Event streams are read with libcurl on their own threads, and each test polls the
 * fake's open stream count before it triggers any events.
 */
#include "cloud/testing/fake_cloud.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "cloud/paths.h"
#include "cloud/session.h"
#include "cloud/testing/test_support.h"
#include "cloud/url.h"
#include "core/base64.h"

namespace morvel::cloud::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedirect = "http://127.0.0.1:9/callback";

// Computes the PKCE S256 challenge by hashing the verifier with SHA-256 and base64url-encoding it.
// A 32-byte digest encodes to 43 characters without padding, which is the length the fake's
// authorize requires.
std::string s256(std::string_view verifier) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(digest);
}

// Builds a registration body with exactly the members the fake's register handler demands: a
// device with five string members, an accepted platform and a 64-character hex public key, plus
// termsVersion.
std::string device_json(const std::string& id) {
  return R"({"device":{"id":")" + id + R"(","name":"Studio","platform":"macos","appVersion":"0.0.1","publicKey":")" +
         std::string(64, 'a') + R"("},"termsVersion":"2024-01"})";
}

class FakeCloudTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: fake, account, client, then token. So the fake is
  // running before the account is added, the client is built against its URL, and the token is
  // issued last.
  FakeCloudTest() : account(fake.add_account(kEmail)), client(*new_http_client(fake.base_url(), "0.0.1", fake.client_options())) {}

  // The authorization URL a sign-in publishes, with the scripted browser's
  // login hint added.
  std::string authorization_url(const std::string& challenge, const std::string& vault_public) {
    // Joins the parameters with & and percent-encodes each value. An empty vault_public is still
    // sent as a member; in the fake it then either fails to decode or is not 32 bytes, so no vault
    // is sealed.
    std::string query;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"response_type", "code"}, {"client_id", fake.client_id()}, {"redirect_uri", kRedirect},
             {"scope", "openid email"}, {"state", "st-1"}, {"nonce", "no-1"}, {"code_challenge", challenge},
             {"code_challenge_method", "S256"}, {"vault_public_key", vault_public}, {"login_hint", kEmail}}) {
      query += (query.empty() ? "" : "&") + name + "=" + percent_encode(value);
    }
    return fake.authorization_endpoint() + "?" + query;
  }

  // The code the browser brings back from authorizing.
  std::string authorize(const std::string& challenge, const std::string& vault_public = "") {
    // A successful authorization is a 302 whose Location is the redirect URI followed by code=
    // first and &state=st-1 last.
    BrowserVisit visit = fake.visit(authorization_url(challenge, vault_public));
    EXPECT_EQ(visit.status, 302);
    const std::string prefix = std::string(kRedirect) + "?code=";
    EXPECT_TRUE(visit.location.starts_with(prefix)) << visit.location;
    EXPECT_TRUE(visit.location.ends_with("&state=st-1")) << visit.location;
    // Takes the text between the prefix and the first &; the redirect itself has no &. For
    // example, ...callback?code=code-abc&state=st-1 yields code-abc.
    return visit.location.substr(prefix.size(), visit.location.find('&') - prefix.size());
  }

  // Posts the five-member form that the fake's code exchange requires exactly. The redirect
  // argument can be overridden so a test can send a mismatching one.
  HttpResult<TokenAnswer> exchange(const std::string& code, const std::string& verifier,
                                   const std::string& redirect = kRedirect) {
    return token_request(client, fake.token_endpoint(),
                         form_body({{"grant_type", "authorization_code"}, {"client_id", fake.client_id()},
                                    {"redirect_uri", redirect}, {"code", code}, {"code_verifier", verifier}}),
                         false);
  }

  // An empty body sends no body at all. Requests that need an empty object, such as asking to
  // pair, pass "{}" because the fake requires a JSON object.
  HttpResult<Json> call(Method method, const std::string& path, const std::string& device, std::string body = "") {
    const Credentials who{token, device};
    RequestBody sent = body.empty() ? RequestBody{} : RequestBody::json(std::move(body));
    return request_value(client, method, client.url(path), sent, &who, false);
  }

  FakeCloud fake;
  std::string account;
  HttpClient client;
  // Issued after the fake and the account exist; tests overwrite it to act with a refreshed token.
  std::string token = fake.issue_access_token(kEmail);
};

// Signs in with a vault key pair: the fake seals the account's vault key to the public half sent
// with the authorization, and the test opens the seal with the pair.
TEST_F(FakeCloudTest, ASignInByHandGivesCheckedTokensAndTheVaultKey) {
  const KeyPair pair = *new_vault_key_pair();
  const std::string verifier = base64url_encode(random_key("")->bytes());
  const std::string code = authorize(s256(verifier), base64url_encode(pair.public_key));

  auto answer = exchange(code, verifier);
  ASSERT_TRUE(answer) << http_error_text(answer.error());
  EXPECT_EQ(answer->expires_in, std::optional<uint64_t>(3600));
  ASSERT_TRUE(answer->refresh_token && answer->vault_sealed);
  const Issuer issuer{fake.issuer(), fake.client_id(), fake.authorization_endpoint(), fake.token_endpoint(),
                      fake.revocation_endpoint()};
  // The fake copies the authorization's nonce (no-1) into the ID token, so the answer is checked
  // against that nonce.
  auto held = accept_token_answer(*answer, issuer, "no-1");
  ASSERT_TRUE(held) << account_error_text(held.error());
  EXPECT_EQ(held->claims->email, kEmail);
  EXPECT_EQ(held->claims->sub, account);
  EXPECT_TRUE(held->claims->auth_time);
  EXPECT_EQ(open_vault_seal(pair, *answer->vault_sealed), fake.vault_key(kEmail));

  // The code is spent; the refresh token works and, by default, rotates.
  EXPECT_TRUE(exchange(code, verifier).error().is_refusal(400, "invalid_grant"));
  // The fake rotates by default, so the refreshed answer carries a different refresh token and the
  // old one stops working.
  auto refreshed = token_request(client, fake.token_endpoint(),
                                 form_body({{"grant_type", "refresh_token"}, {"client_id", fake.client_id()},
                                            {"refresh_token", *answer->refresh_token}}),
                                 true);
  ASSERT_TRUE(refreshed);
  EXPECT_NE(refreshed->refresh_token, answer->refresh_token);
  // A refresh answer carries no nonce, so it is checked with none.
  EXPECT_TRUE(accept_token_answer(*refreshed, issuer, std::nullopt));
  // The new access token reaches the service, whose account is not there yet.
  token = refreshed->access_token;
  // The fake checks registration before the device, so an unregistered account gets 403 even for
  // an unknown device.
  EXPECT_TRUE(call(Method::Get, "/v1/account/me", "d1").error().is_refusal(403, "not_registered"));
}

// Each exchange gets a fresh code, because the fake spends a code on its first exchange even when
// that exchange fails.
TEST_F(FakeCloudTest, RefusesCodesExchangedForAnotherRequest) {
  const std::string verifier = base64url_encode(random_key("")->bytes());
  // Appending one character to the verifier changes its hash, so the hash no longer matches the
  // stored challenge.
  EXPECT_TRUE(exchange(authorize(s256(verifier)), verifier + "x").error().is_refusal(400, "invalid_grant"));
  // Only the port differs from kRedirect, and the fake compares redirect URIs exactly.
  EXPECT_TRUE(exchange(authorize(s256(verifier)), verifier, "http://127.0.0.1:10/callback")
                  .error()
                  .is_refusal(400, "invalid_grant"));
  // The scripted error applies to the next authorization only; its redirect carries error and
  // state but no code.
  fake.fail_next_authorization("access_denied");
  EXPECT_EQ(fake.visit(authorization_url(s256(verifier), "")).location,
            std::string(kRedirect) + "?error=access_denied&state=st-1");
}

TEST_F(FakeCloudTest, RegistersComputersAndReadsBodiesStrictly) {
  EXPECT_TRUE(call(Method::Get, "/v1/account/me", "d1").error().is_refusal(403, "not_registered"));
  // Inserting a sixth member right after the opening brace breaks the exact member count. The body
  // is refused with 400 even though every expected member is present.
  auto bad = call(Method::Post, "/v1/account/register", "d1", device_json("d1").replace(1, 0, R"("x":1,)"));
  EXPECT_TRUE(bad.error().is_refusal(400, "bad_request"));

  auto me = call(Method::Post, "/v1/account/register", "d1", device_json("d1"));
  ASSERT_TRUE(me) << http_error_text(me.error());
  EXPECT_EQ((*me)["account"]["email"], kEmail);
  // current is true for the asking device, and paired is false because no data key has been
  // started yet.
  EXPECT_EQ((*me)["devices"][0]["current"], true);
  EXPECT_EQ((*me)["devices"][0]["paired"], false);
  EXPECT_TRUE(call(Method::Get, "/v1/account/me", "d1"));
  // The account is now registered but d2 is not on it, so the refusal is 401 device_unknown rather
  // than 403.
  EXPECT_TRUE(call(Method::Get, "/v1/account/me", "d2").error().is_refusal(401, "device_unknown"));

  auto renamed = call(Method::Patch, "/v1/devices/me", "d1", R"({"name":"Attic"})");
  ASSERT_TRUE(renamed);
  // Renaming answers with the account's whole device list, not a single device.
  EXPECT_EQ((*renamed)[0]["name"], "Attic");

  fake.set_clock_offset(2h);  // past the access token's hour
  // The fake checks the token's expiry against its offset clock, so the hour-long token now counts
  // as expired.
  EXPECT_TRUE(call(Method::Get, "/v1/account/me", "d1").error().is_refusal(401, "invalid_token"));
}

TEST_F(FakeCloudTest, PagesTheChangesAndRefusesAnotherDataKey) {
  ASSERT_TRUE(call(Method::Post, "/v1/account/register", "d1", device_json("d1")));
  // previous is null because the account has no key yet, and the fake replaces a key only when
  // previous equals the key in force.
  ASSERT_TRUE(call(Method::Post, "/v1/sync/start", "d1", R"({"dekId":"dek-1","previous":null})"));
  EXPECT_EQ(fake.data_key_id(kEmail), "dek-1");
  // Another computer started first: its key is not the one this start replaces.
  EXPECT_TRUE(call(Method::Post, "/v1/sync/start", "d1", R"({"dekId":"dek-2","previous":null})")
                  .error()
                  .is_refusal(409, "dek_changed"));
  // Builds five records, r1 to r5, each with the same ciphertext.
  std::string records;
  for (int i = 1; i <= 5; ++i) {
    records += (i > 1 ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) + R"(","ciphertext":"AAAA"})";
  }
  auto pushed = call(Method::Post, "/v1/sync/push", "d1", R"({"dekId":"dek-1","records":[)" + records + "]}");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, Json::parse(R"({"seqs":[1,2,3,4,5],"latest":5})"));
  // dek-0 is not the key in force, so the push is refused before any record is stored.
  EXPECT_TRUE(call(Method::Post, "/v1/sync/push", "d1", R"({"dekId":"dek-0","records":[]})")
                  .error()
                  .is_refusal(409, "dek_changed"));

  fake.set_page_size(2);
  std::vector<Json> nexts;
  // With five records and pages of two: since=0 gives seqs 1,2 and next 2; since=2 gives 3,4 and
  // next 4; since=4 gives only 5 and next null, because the fake finds no sixth record to fill the
  // page.
  for (int64_t since : {0, 2, 4}) {
    auto page = call(Method::Get, paths::changes_since(since), "d1");
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["latest"], 5);
    EXPECT_EQ((*page)["records"][0]["seq"], since + 1);
    EXPECT_EQ((*page)["records"][0]["deviceId"], "d1");
    nexts.push_back((*page)["next"]);
  }
  EXPECT_EQ(nexts, (std::vector<Json>{2, 4, nullptr}));
  // The cursor must parse entirely as a number, or the fake answers 400.
  EXPECT_TRUE(call(Method::Get, "/v1/sync/changes?since=x", "d1").error().is_refusal(400, "bad_request"));
}

// Reads an event stream until `events` events came or the answer ended.
struct StreamReader {
  // Accumulates every byte received, so events can be counted across callbacks.
  std::string data;
  size_t events = 0;
  // A value of zero means no limit: reading continues until the server ends the answer.
  size_t wanted = 0;

  // Recounts events over all the data so far, because an event's blank-line terminator can arrive
  // split across two callbacks. Returning 0 instead of the byte count makes libcurl abort the
  // transfer, which is how reading stops once the wanted events arrive.
  static size_t on_data(char* bytes, size_t size, size_t count, void* user) {
    auto* self = static_cast<StreamReader*>(user);
    self->data.append(bytes, size * count);
    self->events = 0;
    // Resuming at at + 2 skips the terminator just found, so "\n\n\n\n" counts as two events.
    for (size_t at = self->data.find("\n\n"); at != std::string::npos; at = self->data.find("\n\n", at + 2)) {
      ++self->events;
    }
    return self->wanted && self->events >= self->wanted ? 0 : size * count;
  }

  // Blocks until the server ends the answer, the callback stops the transfer, or the 60-second
  // timeout passes. Callers judge the result only by the data collected.
  void read(const std::string& url, const std::string& token, const std::string& device) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, ("x-morvel-device: " + device).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Reads run on worker threads, and this keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Bypasses any proxy set in the environment, so the request goes straight to the local fake.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

// Collects the kind member of each data: line's JSON, in order. at + 6 skips the "data: " prefix,
// and the JSON runs to the next newline, so data: {"kind":"changed"} yields changed.
std::vector<std::string> kinds_of(const std::string& data) {
  std::vector<std::string> kinds;
  for (size_t at = data.find("data: "); at != std::string::npos; at = data.find("data: ", at + 1)) {
    kinds.push_back(Json::parse(data.substr(at + 6, data.find('\n', at) - at - 6))["kind"]);
  }
  return kinds;
}

TEST_F(FakeCloudTest, SendsEachEventKindToTheAccountsStreams) {
  ASSERT_TRUE(call(Method::Post, "/v1/account/register", "d1", device_json("d1")));
  ASSERT_TRUE(call(Method::Post, "/v1/account/register", "d2", device_json("d2")));
  StreamReader reader;
  // Four events are expected (key, pairing, paired, changed), so the reader stops after them
  // instead of waiting for the stream to end.
  reader.wanted = 4;
  std::thread listening([&] { reader.read(fake.base_url() + "/v1/sync/events", token, "d1"); });
  // Triggering events before the fake counts the stream as open would race with the stream's
  // registration.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; fake.open_event_streams() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream never opened";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(call(Method::Post, "/v1/sync/start", "d1", R"({"dekId":"dek-1","previous":null})"));
  // d2 asks to pair, which queues a pairing event that names d2.
  ASSERT_TRUE(call(Method::Post, "/v1/devices/me/pairing", "d2", "{}"));
  auto pending = call(Method::Get, "/v1/devices/pending", "d1");
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)[0]["id"], "d2");
  // Storing a sealed copy for a device with a pending request queues paired and clears the
  // request.
  ASSERT_TRUE(call(Method::Put, "/v1/devices/d2/sealed-dek", "d1", R"({"dekId":"dek-1","sealed":"AAAA"})"));
  // Even an empty push queues a changed event.
  ASSERT_TRUE(call(Method::Post, "/v1/sync/push", "d1", R"({"dekId":"dek-1","records":[]})"));
  listening.join();
  EXPECT_EQ(kinds_of(reader.data), (std::vector<std::string>{"key", "pairing", "paired", "changed"}));
  EXPECT_NE(reader.data.find(R"("deviceId":"d2")"), std::string::npos);
}

TEST(FakeCloud, EndsOpenStreamsWhenItGoes) {
  auto fake = std::make_unique<FakeCloud>();
  fake->add_account(kEmail);
  const std::string token = fake->issue_access_token(kEmail);
  auto client = new_http_client(fake->base_url(), "0.0.1", fake->client_options());
  const Credentials who{token, "d1"};
  ASSERT_TRUE(request_value(*client, Method::Post, client->url("/v1/account/register"),
                            RequestBody::json(device_json("d1")), &who, false));
  StreamReader first, second, third;
  std::thread a([&] { first.read(fake->base_url() + "/v1/sync/events", token, "d1"); });
  std::thread b([&] { second.read(fake->base_url() + "/v1/sync/events", token, "d1"); });
  auto wait_for_streams = [&](size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; fake->open_event_streams() < n;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the streams never opened";
      std::this_thread::sleep_for(10ms);
    }
  };
  wait_for_streams(2);
  // The event is queued before the streams are ended. The fake's stream loop sends queued events
  // before it checks for the end, so both readers still receive it.
  fake->emit_event(kEmail, "changed");
  fake->end_event_streams();
  a.join();
  b.join();
  EXPECT_EQ(kinds_of(first.data), std::vector<std::string>{"changed"});
  EXPECT_EQ(kinds_of(second.data), std::vector<std::string>{"changed"});

  // A third stream opens after the first two ended and have left the count, so waiting for one
  // open stream means this one.
  std::thread c([&] { third.read(fake->base_url() + "/v1/sync/events", token, "d1"); });
  wait_for_streams(1);
  fake.reset();  // must end the open stream and return
  c.join();
  // Nothing was emitted, so the reader has no data when its stream closes.
  EXPECT_TRUE(third.data.empty());
}

}  // namespace
}  // namespace morvel::cloud::testing
