// The account state: how failures show in the status, the end of a sign-in,
// publication, the accessors sync relies on, and this computer's record.
#include <gtest/gtest.h>

#include <thread>

#include "cloud/device.h"
#include "cloud/failure.h"
#include "cloud/state.h"
#include "cloud/testing/status_log.h"
#include "cloud/testing/test_support.h"
#include "proto/results.h"

namespace morvel::cloud {
namespace {

using testing::CloudLogCapture;
using testing::MemorySecretStore;
using testing::StatusLog;

KeptSession a_session() {
  return {"rt-1", {"https://i.example", "c", "https://i.example/a", "https://i.example/t", std::nullopt},
          "ada@example.com", 1'700'000'000, "acct-1"};
}

DeviceRecord a_device() {
  std::array<uint8_t, 32> key{};
  key.fill(7);
  return {"5b1f6f9e-0c1d-4e2a-9b3c-4d5e6f708192", "Den", SecretKey(key)};
}

class StateTest : public ::testing::Test {
 protected:
  // A sign-in in progress for an account whose session is kept, with every
  // secret held.
  void signing_in() {
    std::lock_guard cloud(state.lock);
    state.status.state = AccountState::SigningIn;
    state.status.email = "ada@example.com";
    state.status.this_device = a_device().id;
    state.status.sign_in_url = "https://i.example/a?state=s";
    state.status.busy = true;
    state.session = a_session();
    state.device = a_device();
    state.account_id = "acct-1";
  }

  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::shared_ptr<StatusLog> log = std::make_shared<StatusLog>();
  // Every publication of this state lands in log, so tests read the shown status from log->last()
  // and count publications with log->count().
  CloudState state{"https://cloud.example", store, log->sink()};
};

// Builds a refusal with the given HTTP status and error code, leaving the middle field empty.
HttpError refused(uint16_t status, std::string code) {
  return {HttpError::Refused{std::move(code), std::nullopt, status}};
}

TEST_F(StateTest, NoteAccountFailureWritesEachFailureAsItsProblem) {
  using P = AccountProblem;
  struct Case {
    AccountFailure failure;
    std::optional<AccountProblem> problem;
    std::string log_line;  // empty: none
  };
  const std::string request_failed = "an account request failed";
  // Both 409 and 400 with code terms_changed give TermsChanged, while 403 with forbidden gives
  // Failed, so the code, not the status, picks the problem. An HttpError wrapped in an
  // AccountError maps like the bare one.
  const std::vector<Case> cases = {
      {{HttpError{HttpError::UpdateRequired{"2.0"}}}, P::UpdateRequired, request_failed},
      {{refused(409, "terms_changed")}, P::TermsChanged, request_failed},
      {{refused(400, "terms_changed")}, P::TermsChanged, request_failed},
      {{refused(403, "forbidden")}, P::Failed, request_failed},
      {{HttpError{HttpError::Unreachable{"refused"}}}, P::Unreachable, request_failed},
      {{HttpError{HttpError::Unreadable{"/v1/account/me: x"}}}, P::Failed, request_failed},
      {{HttpError{HttpError::Message{"not HTTPS"}}}, P::Failed, request_failed},
      {{AccountError{AccountError::Cancelled{}}}, std::nullopt, ""},
      {{AccountError{AccountError::TimedOut{}}}, P::SignInTimedOut, ""},
      {{AccountError{AccountError::IssuerRefused{"access_denied"}}}, P::SignInRefused, "the issuer refused"},
      {{AccountError{HttpError{HttpError::Unreachable{"x"}}}}, P::Unreachable, request_failed},
      {{AccountError{AccountError::Message{"the ID token has expired"}}}, P::SignInRefused,
       "a sign-in could not be completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(account_failure_text(c.failure));
    // Reapplied on each pass because the previous failure already moved the state to SignedIn and
    // cleared busy and the sign-in URL.
    signing_in();
    // Starting from Failed proves the cancel case clears the problem rather than leaving the old
    // one in place.
    state.status.problem = P::Failed;
    // Made inside the loop so the captured events belong to this case alone.
    CloudLogCapture logs;
    const size_t before = log->count();
    note_account_failure(state, c.failure);

    // Each failure publishes exactly once.
    ASSERT_EQ(log->count(), before + 1);
    AccountStatus shown = *log->last();
    EXPECT_EQ(shown.problem, c.problem);
    EXPECT_FALSE(shown.busy);
    EXPECT_FALSE(shown.sign_in_url);
    // The session is kept: a sign-in in progress ends signed in; nothing else
    // of the account changes.
    EXPECT_EQ(shown.state, AccountState::SignedIn);
    EXPECT_EQ(shown.email, "ada@example.com");
    EXPECT_TRUE(state.session && state.device && state.account_id);
    auto events = logs.events();
    if (c.log_line.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, LogLevel::Warn);
      EXPECT_EQ(events[0].target, "morvel_cloud::account");
      EXPECT_EQ(events[0].message, c.log_line);
    }
  }
}

TEST_F(StateTest, SignedOutForgetsEverySecretAndKeepsOnlyTheServer) {
  signing_in();
  state.vault_key = VaultKey{"vk-1", a_device().key};
  // Only these three secrets are put into the store, so only these three are checked as forgotten.
  for (auto name : {kSessionSecret, kDeviceSecret, kDekSecret}) store->put(std::string(name), "kept");
  CloudLogCapture logs;
  note_account_failure(state, AccountFailure::signed_out());

  AccountStatus expected = signed_out_status("https://cloud.example");
  expected.problem = AccountProblem::SignedOutElsewhere;
  AccountStatus shown = *log->last();
  // AccountStatus has no equality operator, so comparing the protocol encodings checks every field
  // at once.
  EXPECT_EQ(proto::account_status_json(shown), proto::account_status_json(expected));
  EXPECT_FALSE(state.session || state.token || state.device || state.account_id || state.vault_key);
  for (auto name : {kSessionSecret, kDeviceSecret, kDekSecret}) EXPECT_FALSE(store->text(std::string(name)));
  EXPECT_EQ(logs.with_message("this computer was signed out of Morvel from elsewhere").size(), 1u);
}

TEST_F(StateTest, FinishSignInMovesOnlyASignInInProgress) {
  struct Case {
    AccountState from;
    bool session;
    AccountState to;
  };
  // Only SigningIn moves: to SignedIn when a session is kept, to SignedOut when none is.
  // NeedsTerms, SignedIn and SignedOut stay as they were.
  for (const Case& c : std::vector<Case>{{AccountState::SigningIn, true, AccountState::SignedIn},
                                         {AccountState::SigningIn, false, AccountState::SignedOut},
                                         {AccountState::NeedsTerms, false, AccountState::NeedsTerms},
                                         {AccountState::SignedIn, true, AccountState::SignedIn},
                                         {AccountState::SignedOut, false, AccountState::SignedOut}}) {
    // Each case runs once with no problem and once with Unreachable.
    for (auto problem : {std::optional<AccountProblem>(), std::optional(AccountProblem::Unreachable)}) {
      {
        std::lock_guard cloud(state.lock);
        state.status.state = c.from;
        state.status.busy = true;
        state.status.sign_in_url = "https://i.example/a";
        // Seeded with a different problem, so the shown problem must be exactly the argument, and
        // an empty argument must clear it.
        state.status.problem = AccountProblem::TermsChanged;
        state.session.reset();
        if (c.session) state.session = a_session();
      }
      const size_t before = log->count();
      finish_sign_in(state, problem);
      ASSERT_EQ(log->count(), before + 1);
      AccountStatus shown = *log->last();
      EXPECT_EQ(shown.state, c.to) << static_cast<int>(c.from);
      EXPECT_FALSE(shown.busy);
      EXPECT_FALSE(shown.sign_in_url);
      EXPECT_EQ(shown.problem, problem);
    }
  }
}

TEST_F(StateTest, EachPublicationCallsTheSinkOnceWithACopyOfItsOwn) {
  int calls = 0;
  std::optional<std::string> seen_email;
  // The sink takes watched.lock itself. That works only because publication has released the lock
  // before calling the sink, and a std::mutex is not recursive. The e-mail the sink writes shows
  // up only in the second publication's copy.
  CloudState watched("https://cloud.example", store, [&](const AccountStatus& status) {
    ++calls;
    // A change made while the sink runs is not in the copy it holds.
    std::lock_guard cloud(watched.lock);
    watched.status.email = "changed@example.com";
    seen_email = status.email;
  });
  {
    std::lock_guard cloud(watched.lock);
    watched.status.email = "ada@example.com";
  }
  publish_account_status(watched);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_email, "ada@example.com");
  publish_account_status(watched);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen_email, "changed@example.com");
}

TEST_F(StateTest, IsSignedInWantsTheAccountIdAndTheDeviceRecord) {
  struct Case {
    AccountState state;
    bool account_id, device, signed_in;
  };
  // Only the fourth row has SignedIn, an account id and a device record together. The last row has
  // both fields yet is not SignedIn.
  for (const Case& c : std::vector<Case>{{AccountState::SignedIn, false, false, false},
                                         {AccountState::SignedIn, true, false, false},
                                         {AccountState::SignedIn, false, true, false},
                                         {AccountState::SignedIn, true, true, true},
                                         {AccountState::NeedsTerms, true, true, false}}) {
    {
      std::lock_guard cloud(state.lock);
      state.status.state = c.state;
      state.account_id.reset();
      state.device.reset();
      if (c.account_id) state.account_id = "acct-1";
      if (c.device) state.device = a_device();
    }
    EXPECT_EQ(is_signed_in(state), c.signed_in) << c.account_id << c.device;
  }
}

// At the watch's start signing_in left SigningIn, so the baseline is false. The seven publications
// then answer false, true, true, false, false, true, false. The count rises only at the flips from
// the second, fourth and sixth answers. The final flip comes after the watch was cleared, so it
// counts nothing.
TEST_F(StateTest, TheSignInWatchIsToldOnlyWhenAPublicationFindsIsSignedInChanged) {
  signing_in();  // signed in for sync, not yet watched
  int told = 0;
  watch_sign_in(state, [&told] { ++told; });
  auto publish_with = [&](AccountState account_state, bool account_id) {
    {
      std::lock_guard cloud(state.lock);
      state.status.state = account_state;
      state.account_id.reset();
      if (account_id) state.account_id = "acct-1";
    }
    publish_account_status(state);
    return told;
  };
  EXPECT_EQ(publish_with(AccountState::SigningIn, true), 0);  // what it said when the watch began
  EXPECT_EQ(publish_with(AccountState::SignedIn, true), 1);
  EXPECT_EQ(publish_with(AccountState::SignedIn, true), 1);
  EXPECT_EQ(publish_with(AccountState::SignedOut, false), 2);
  EXPECT_EQ(publish_with(AccountState::SignedIn, false), 2);  // the account not yet known
  EXPECT_EQ(publish_with(AccountState::SignedIn, true), 3);
  watch_sign_in(state, {});
  EXPECT_EQ(publish_with(AccountState::SignedOut, false), 3);
  EXPECT_EQ(log->count(), 7u);  // the sink is called at every publication all the same
}

TEST_F(StateTest, TheVaultKeyIsTakenOnce) {
  // The device key's bytes serve only as 32 bytes of key material.
  state.vault_key = VaultKey{"vk-1", a_device().key};
  auto first = take_vault_key(state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kid, "vk-1");
  EXPECT_EQ(first->key, a_device().key);
  EXPECT_FALSE(take_vault_key(state));
  // The state was never given an account id, so taking the key leaves that field empty too.
  EXPECT_EQ(account_id(state), std::nullopt);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DeviceName, ComesFromTheHostName) {
  // Fifty a's and fifty b's; the expected name is the first eighty characters, all fifty a's and
  // thirty b's.
  const std::string hundred = repeat("a", 50) + repeat("b", 50);
  // Surrounding whitespace and every trailing ".local" are removed. An empty result, a blank name
  // or a name that is not valid UTF-8 gives "This computer".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"den", "den"},
      {"den.local", "den"},
      {"den.local.local", "den"},
      {".local", "This computer"},
      {"  studio.local \n", "studio"},
      {"", "This computer"},
      {"   ", "This computer"},
      {"bad\xff", "This computer"},
      {hundred, hundred.substr(0, 80)},
      // Eighty characters, not bytes.
      {repeat("x", 60) + repeat("\u00e9", 30), repeat("x", 60) + repeat("\u00e9", 20)},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(device_name(host), name) << host;
}

TEST(DeviceRecordText, IsReadBackOnlyWithASixtyFourDigitKey) {
  const std::string hex64 = std::string(32, 'a') + std::string(32, 'F');
  auto with_key = [](const std::string& key) {
    return R"({"id":"d-1","name":"Den","key":")" + key + R"("})";
  };
  auto read = read_device_record(with_key(hex64));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "d-1");
  EXPECT_EQ(read->name, "Den");
  EXPECT_EQ(to_hex(read->key.bytes()), std::string(32, 'a') + std::string(32, 'f'));
  // Sixty-three digits, sixty-five digits, and sixty-four characters ending in a non-hex 'g': each
  // is refused.
  for (const std::string& key : {hex64.substr(1), hex64 + "0", hex64.substr(1) + "g"}) {
    EXPECT_FALSE(read_device_record(with_key(key))) << key;
  }
  // A record without a name is refused even with a good key.
  EXPECT_FALSE(read_device_record(R"({"id":"d-1","key":")" + hex64 + R"("})"));
  EXPECT_FALSE(read_device_record("not json"));
}

TEST_F(StateTest, DeviceIdentityMakesOneRecordAndKeepsIt) {
  state.session = a_session();
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  // Eight threads ask at once. All must receive the same id, and the store must have kept the
  // record exactly once.
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { ids[i] = device_identity(state).value().id; });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(store->keeps("cloud-device"), 1);
  auto kept = read_device_record(*store->text("cloud-device"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, ids[0]);
  // The name comes from the host name through device_name, falling back to an empty host.
  EXPECT_EQ(kept->name, device_name(host_name().value_or("")));
  // The record held in memory is the one that was kept.
  EXPECT_EQ(*kept, *state.device);
}

TEST_F(StateTest, ADeviceRecordTheStoreRefusesLastsInMemory) {
  state.session = a_session();
  // With the store refusing, the second call must still return the first id from memory, and the
  // warning appears once, not per call.
  store->refuse_keep("cloud-device");
  CloudLogCapture logs;
  auto first = device_identity(state);
  ASSERT_TRUE(first);
  EXPECT_EQ(device_identity(state)->id, first->id);
  auto warned = logs.with_message("the device key could not be kept");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].field("error"), "the keychain refused");
}

// The event stream's thread asks for the record after it found the account
// signed in; a sign-out in between left it making and keeping a new one,
// which outlived the sign-out that had forgotten every cloud secret.
TEST_F(StateTest, ASignedOutComputerIsMadeNoDeviceRecord) {
  // No session has been set, so no record is made, kept or held.
  EXPECT_FALSE(device_identity(state));
  EXPECT_EQ(store->keeps("cloud-device"), 0);
  EXPECT_FALSE(state.device);
}

}  // namespace
}  // namespace morvel::cloud
