// The data key against the fake, read off its request log: starting a key,
// each copy it can come from, the copies put on the service, the 401 rule,
// and a secret store that refuses.
#include "cloud/data_key.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/pairing.h"
#include "cloud/session.h"
#include "cloud/sync_request.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/sync_computer.h"
#include "cloud/testing/test_support.h"
#include "core/base64.h"

namespace morvel::cloud {
namespace {

using testing::canned;
using testing::CloudLogCapture;
using testing::FakeCloud;
using testing::kEmail;
using testing::SyncComputer;
using Json = nlohmann::json;
using Requests = std::vector<std::string>;


class DataKeyTest : public ::testing::Test {
 protected:
  DataKeyTest() { account = fake.add_account(kEmail); }

  // A computer signed in to the account, holding the account's vault key
  // as a sign-in would have delivered it when `vault` is set.
  std::unique_ptr<SyncComputer> computer(bool vault, const std::string& email = kEmail) {
    auto made = std::make_unique<SyncComputer>(fake, email);
    EXPECT_TRUE(made->signed_in);
    if (vault) {
      std::lock_guard lock(made->cloud->lock);
      made->cloud->vault_key = fake.vault_key(email);
    }
    return made;
  }
  // The service requests since the log was cleared, as "METHOD path",
  // without the issuer's and the event stream's.
  Requests asked() {
    Requests out;
    for (const auto& r : fake.requests()) {
      if (r.path.starts_with("/oidc/") || r.path == "/v1/sync/events") continue;
      out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  // The body of the last request to that path.
  Json body_of(std::string_view method, std::string_view path) {
    Json body;
    for (const auto& r : fake.requests()) {
      if (r.method == method && r.path == path) body = Json::parse(r.body);
    }
    return body;
  }
  static std::string sealed_path(SyncComputer& c) { return "/v1/devices/" + c.device_id() + "/sealed-dek"; }
  // The account's state as GET /v1/sync/state answers it, with `change`
  // made to it.
  std::string state_answer(const std::function<void(Json&)>& change) {
    Json state = {{"dekId", *fake.data_key_id(kEmail)}, {"latest", 0}, {"sealed", nullptr}, {"vault", nullptr},
                  {"pairing", false}};
    change(state);
    return state.dump();
  }

  FakeCloud fake;
  std::string account;
};

TEST_F(DataKeyTest, TheFirstComputerStartsTheKeyAndPutsItsCopiesOnTheService) {
  for (bool vault : {true, false}) {
    SCOPED_TRACE(vault ? "with the vault key" : "without the vault key");
    // An account of its own, which has no key yet.
    const std::string email = vault ? "vault@example.com" : "plain@example.com";
    const std::string account = fake.add_account(email);
    auto a = computer(vault, email);
    fake.clear_log();
    ASSERT_TRUE(acquire_data_key(*a->ctx));
    Requests expected = {"GET /v1/sync/state", "POST /v1/sync/start", "GET /v1/sync/state", "PUT " + sealed_path(*a)};
    if (vault) expected.push_back("PUT /v1/account/vault-dek");
    EXPECT_EQ(asked(), expected);

    const DataKey& held = *a->ctx->data_key;
    EXPECT_EQ(held.account, account);
    EXPECT_EQ(held.dek_id, fake.data_key_id(email));
    EXPECT_EQ(body_of("POST", "/v1/sync/start"), (Json{{"dekId", held.dek_id}, {"previous", nullptr}}));
    EXPECT_EQ(read_kept_dek(*a->store->text("cloud-dek"), account, held.dek_id), held.key);
    // The copy sealed to this computer opens with its own key.
    auto sealed = base64_decode(body_of("PUT", sealed_path(*a))["sealed"].get<std::string>());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 92u);
    std::lock_guard lock(a->cloud->lock);
    EXPECT_EQ(open_sealed_key(*sealed, a->cloud->device->key, account, held.dek_id), held.key);
  }
}

TEST_F(DataKeyTest, AnotherComputerWithTheVaultKeyOpensTheVaultCopy) {
  auto a = computer(true);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  auto b = computer(true);
  fake.clear_log();
  ASSERT_TRUE(acquire_data_key(*b->ctx));
  EXPECT_EQ(asked(), (Requests{"GET /v1/sync/state", "PUT " + sealed_path(*b)}));
  EXPECT_EQ(b->ctx->data_key->key, a->ctx->data_key->key);
  EXPECT_EQ(b->ctx->data_key->dek_id, a->ctx->data_key->dek_id);
}

TEST_F(DataKeyTest, WhenAnotherComputerStartedFirstItsKeyIsAcquired) {
  auto a = computer(true);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  auto b = computer(true);
  // B saw the account without a key just before A started one.
  fake.script("GET", "/v1/sync/state", canned(200, state_answer([](Json& s) { s["dekId"] = nullptr; })));
  fake.clear_log();
  ASSERT_TRUE(acquire_data_key(*b->ctx));
  EXPECT_EQ(asked(), (Requests{"GET /v1/sync/state", "POST /v1/sync/start", "GET /v1/sync/state",
                               "PUT " + sealed_path(*b)}));
  EXPECT_EQ(b->ctx->data_key->key, a->ctx->data_key->key);
}

TEST_F(DataKeyTest, AHeldKeyForTheCurrentIdOnlyMakesSureOfItsCopies) {
  auto a = computer(true);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  const DataKey before = *a->ctx->data_key;
  const int keeps = a->store->keeps("cloud-dek");
  Json vault = body_of("PUT", "/v1/account/vault-dek");
  vault.erase("dekId");
  fake.clear_log();
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  EXPECT_EQ(asked(), Requests{"GET /v1/sync/state"});
  // A copy the service lost is put back.
  fake.script("GET", "/v1/sync/state", canned(200, state_answer([&](Json& s) { s["vault"] = vault; })));
  fake.clear_log();
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  EXPECT_EQ(asked(), (Requests{"GET /v1/sync/state", "PUT " + sealed_path(*a)}));
  EXPECT_EQ(a->ctx->data_key->key, before.key);
  EXPECT_EQ(a->store->keeps("cloud-dek"), keeps);
}

TEST_F(DataKeyTest, AKeptCopyCountsOnlyForTheAccountAndKeyItWasKeptFor) {
  auto a = computer(false);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  const DataKey started = *a->ctx->data_key;
  const SecretKey other = *random_key();
  const struct {
    const char* name;
    std::string kept;
    const SecretKey* held;  // none: no copy counts, and the computer asks to be paired
  } cases[] = {
      {"another account", kept_dek_json("another", started.dek_id, other), &started.key},
      {"a key that is not 32 bytes",
       R"({"account":")" + account + R"(","dek_id":")" + started.dek_id + R"(","key":"AAAA"})", &started.key},
      {"not a kept key", "{\"account\":", &started.key},
      {"this account and key", kept_dek_json(account, started.dek_id, other), &other},
      // The key id changed since this computer kept its key: the copy sealed
      // to it may be anyone's (see the test of a key the service seals).
      {"an older key id of this account", kept_dek_json(account, "older", other), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a->restart(testing::quick_sync_tuning());
    a->store->put("cloud-dek", c.kept);
    if (!c.held) {
      EXPECT_EQ(acquire_data_key(*a->ctx), stopped(SyncStop::waiting_for_pairing()));
      EXPECT_FALSE(a->ctx->data_key);
      continue;
    }
    ASSERT_TRUE(acquire_data_key(*a->ctx));
    EXPECT_EQ(a->ctx->data_key->key, *c.held);
    // What was used is what is kept from now on.
    EXPECT_EQ(read_kept_dek(*a->store->text("cloud-dek"), account, started.dek_id), *c.held);
  }
}

// The service plays the attacker: it names a key id of its own and seals a
// key of its choosing to this computer's public key, which it has from the
// registration, even saying that the computer asked to be paired. A computer
// that has had the account's key takes none of it, whether it holds its key,
// only kept it (after a restart), or only held it in this run (its keeping
// refused); it asks to be paired and shows its code instead.
TEST_F(DataKeyTest, AKeyTheServiceSealsIsNotTakenByAComputerThatHadTheAccountsKey) {
  const struct {
    const char* name;
    std::function<void(SyncComputer&)> then;
  } cases[] = {
      {"holding its key", [](SyncComputer&) {}},
      {"having kept it", [](SyncComputer& a) { a.restart(testing::quick_sync_tuning()); }},
      {"having held it", [](SyncComputer& a) {
         ASSERT_TRUE(a.store->forget("cloud-dek"));
         a.ctx->data_key.reset();  // as a "key" event drops it
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "hostile" + std::to_string(++n) + "@example.com";
    const std::string its_account = fake.add_account(email);
    auto a = computer(false, email);
    ASSERT_TRUE(acquire_data_key(*a->ctx));
    c.then(*a);

    std::string public_key;
    {
      std::lock_guard lock(a->cloud->lock);
      public_key = to_hex(public_key_of(a->cloud->device->key));
    }
    const SecretKey chosen = *random_key();
    auto sealed = wrap_key_for_device(chosen, public_key, its_account, "dek-of-the-service");
    ASSERT_TRUE(sealed);
    const Json state = {{"dekId", "dek-of-the-service"}, {"latest", 0}, {"sealed", base64_encode(*sealed)},
                        {"vault", nullptr}, {"pairing", true}};
    fake.script("GET", "/v1/sync/state", canned(200, state.dump()));
    EXPECT_EQ(acquire_data_key(*a->ctx), stopped(SyncStop::waiting_for_pairing()));
    EXPECT_FALSE(a->ctx->data_key);
    EXPECT_FALSE(read_kept_dek(a->store->text("cloud-dek").value_or(""), its_account, "dek-of-the-service"));
    EXPECT_EQ(a->view().state, SyncViewState::Waiting);
    EXPECT_EQ(a->view().code, pairing_code(public_key));
  }
}

TEST_F(DataKeyTest, CopiesThatCannotOpenLeadToAskingForPairing) {
  auto a = computer(true);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  const std::string a_sealed = body_of("PUT", sealed_path(*a))["sealed"];
  Json vault = body_of("PUT", "/v1/account/vault-dek");
  vault.erase("dekId");
  const std::string kid = vault["kid"];
  const std::vector<uint8_t> short_sealed(59, 7), short_wrapped(27, 7);
  const struct {
    const char* name;
    std::function<void(Json&)> change;
  } cases[] = {
      {"a sealed copy of 59 bytes", [&](Json& s) { s["sealed"] = base64_encode(short_sealed); }},
      {"a copy sealed to another computer", [&](Json& s) { s["sealed"] = a_sealed; }},
      {"a wrapped copy of 27 bytes",
       [&](Json& s) { s["vault"] = {{"kid", kid}, {"wrapped", base64_encode(short_wrapped)}}; }},
      {"a vault copy under another kid",
       [&](Json& s) { s["vault"] = {{"kid", "vk-older"}, {"wrapped", vault["wrapped"]}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = computer(true);
    fake.script("GET", "/v1/sync/state", canned(200, state_answer(c.change)));
    fake.clear_log();
    EXPECT_EQ(acquire_data_key(*b->ctx), stopped(SyncStop::waiting_for_pairing()));
    EXPECT_FALSE(b->ctx->data_key);
    EXPECT_EQ(asked(), (Requests{"GET /v1/sync/state", "POST /v1/devices/me/pairing"}));
  }
}

// The account moved to a new key that no copy here opens: the old key held
// in memory must go, not seal the next pass's records nor be handed to a
// computer that asks to be paired meanwhile.
TEST_F(DataKeyTest, AKeyReplacedElsewhereIsDroppedEvenWhenNoCopyOfTheNewOneOpens) {
  auto a = computer(false);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  const std::string old_id = a->ctx->data_key->dek_id;
  auto b = computer(false);
  ASSERT_TRUE(start_under_new_key(*b->ctx, account, old_id));
  ASSERT_NE(fake.data_key_id(kEmail), old_id);

  EXPECT_EQ(acquire_data_key(*a->ctx), stopped(SyncStop::waiting_for_pairing()));
  EXPECT_FALSE(a->ctx->data_key);
  EXPECT_EQ(a->view().state, SyncViewState::Waiting);

  auto c = computer(false);
  EXPECT_EQ(acquire_data_key(*c->ctx), stopped(SyncStop::waiting_for_pairing()));
  fake.clear_log();
  EXPECT_EQ(approve_pending_device(*a->ctx, c->device_id()),
            stopped(SyncStop::failed("this computer has no data key to give")));
  EXPECT_EQ(fake.count("PUT", sealed_path(*c)), 0u);
}

TEST_F(DataKeyTest, AVaultCopyUnderAnotherKidIsReplaced) {
  auto a = computer(true);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  const std::string a_sealed = body_of("PUT", sealed_path(*a))["sealed"];
  a->ctx->data_key.reset();
  a->store->put("cloud-dek", "");
  fake.script("GET", "/v1/sync/state", canned(200, state_answer([&](Json& s) {
                s["sealed"] = a_sealed;
                s["vault"] = {{"kid", "vk-older"}, {"wrapped", "AAAA"}};
              })));
  fake.clear_log();
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  EXPECT_EQ(asked(), (Requests{"GET /v1/sync/state", "PUT /v1/account/vault-dek"}));
  EXPECT_EQ(body_of("PUT", "/v1/account/vault-dek")["kid"], a->ctx->vault_key->kid);
}

TEST_F(DataKeyTest, AComputerThatAskedToBePairedDoesNotAskAgainButShowsItsCode) {
  auto a = computer(false);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  auto b = computer(false);
  fake.clear_log();
  const auto waiting = stopped(SyncStop::waiting_for_pairing());
  EXPECT_EQ(acquire_data_key(*b->ctx), waiting);
  EXPECT_EQ(acquire_data_key(*b->ctx), waiting);
  EXPECT_EQ(asked(), (Requests{"GET /v1/sync/state", "POST /v1/devices/me/pairing", "GET /v1/sync/state"}));
  std::string code;
  {
    std::lock_guard lock(b->cloud->lock);
    code = pairing_code(to_hex(public_key_of(b->cloud->device->key)));
  }
  EXPECT_EQ(b->view().state, SyncViewState::Waiting);
  EXPECT_EQ(b->view().code, code);
  EXPECT_EQ(b->views->count(), 1u) << "the same view was published again";
}

TEST_F(DataKeyTest, OneRefusedTokenIsRefreshedButTwoSignTheComputerOut) {
  for (int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    auto a = computer(false);
    for (int i = 0; i < refusals; ++i) {
      fake.script("GET", "/v1/sync/state", canned(401, R"({"error":"invalid_token"})"));
    }
    fake.clear_log();
    auto got = acquire_data_key(*a->ctx);
    EXPECT_EQ(fake.count("POST", "/oidc/token"), 1u);
    if (refusals == 1) {
      EXPECT_TRUE(got);
      EXPECT_EQ(asked().at(1), "GET /v1/sync/state");
      EXPECT_EQ(asked().at(2), "POST /v1/sync/start");
      continue;
    }
    EXPECT_EQ(got, stopped(SyncStop::signed_out()));
    EXPECT_EQ(asked(), (Requests{"GET /v1/sync/state", "GET /v1/sync/state"}));
    AccountStatus status = account_status(*a->cloud);
    EXPECT_EQ(status.state, AccountState::SignedOut);
    EXPECT_EQ(status.problem, AccountProblem::SignedOutElsewhere);
    EXPECT_FALSE(has_session(*a->cloud));
  }
}

TEST_F(DataKeyTest, AStoreThatRefusesToKeepTheKeyIsLoggedAndTheKeyStaysHeld) {
  CloudLogCapture log;
  auto a = computer(true);
  a->store->refuse_keep("cloud-dek");
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  ASSERT_TRUE(a->ctx->data_key);
  auto warned = log.with_message("the sync data key could not be kept; it lasts until Morvel quits");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].field("error"), "the keychain refused");
  // Nothing logged carries the key in any form.
  const std::string key_text = base64_encode(a->ctx->data_key->key.bytes());
  const std::string key_hex = to_hex(a->ctx->data_key->key.bytes());
  for (const auto& e : log.events()) {
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find(key_text), std::string::npos) << e.message;
      EXPECT_EQ(f.value.find(key_hex), std::string::npos) << e.message;
    }
  }
}

// A round that takes a key while the person signs out keeps nothing: the
// sign-out forgot every cloud secret, and none comes back after it.
TEST_F(DataKeyTest, ARoundEndingAfterASignOutKeepsNoSecret) {
  auto a = computer(true);
  ASSERT_TRUE(acquire_data_key(*a->ctx));
  auto b = computer(true);
  testing::CannedAnswer slow;
  slow.served = true;
  slow.delay = std::chrono::milliseconds(500);
  fake.script("GET", "/v1/sync/state", slow);
  const std::string device = b->device_id();
  std::thread sign_out([&] {
    // While the answer to B's request is held back.
    EXPECT_TRUE(fake.wait_for([&](const testing::LoggedRequest& r) {
      return r.path == "/v1/sync/state" && r.header("x-morvel-device") == device;
    }, std::chrono::seconds(30)));
    forget_cloud_secrets(*b->cloud);
  });
  (void)acquire_data_key(*b->ctx);  // opens the vault copy from the answer that comes after the sign-out
  sign_out.join();
  EXPECT_EQ(b->store->text("cloud-dek"), std::nullopt);
}

TEST(SyncStateRecord, IsReadStrictly) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"latest":0,"pairing":false})", true},
      {R"({"dekId":"d","latest":5,"sealed":"AA==","vault":{"kid":"k","wrapped":"AA=="},"pairing":true})", true},
      {R"({"dekId":null,"latest":0,"sealed":null,"vault":null,"pairing":false})", true},
      {R"({"latest":0})", false},
      {R"({"latest":0,"pairing":false,"extra":1})", false},
      {R"({"latest":0,"pairing":false,"vault":{"kid":"k"}})", false},
      {R"({"latest":0,"pairing":false,"vault":{"kid":"k","wrapped":"AA==","x":1}})", false},
      {R"({"latest":"0","pairing":false})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sync_state(Json::parse(c.text)).has_value(), c.reads) << c.text;
}

}  // namespace
}  // namespace morvel::cloud
