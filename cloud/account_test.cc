// The account handle and the "cloud" thread against the fake: start-up from
// the kept secrets, the operations, the queue and busy, each job's work and
// the refresh after a quiet spell.
#include "cloud/account.h"

#include <gtest/gtest.h>

#include "cloud/device.h"
#include "cloud/testing/browser.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/signed_in.h"
#include "cloud/testing/status_log.h"
#include "cloud/testing/test_support.h"
#include "proto/results.h"

namespace morvel::cloud {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::FakeCloud;
using testing::kEmail;
using testing::MemorySecretStore;
using testing::StatusLog;


// Matches the first status published with busy cleared, which marks the end of a job.
bool idle(const AccountStatus& s) { return !s.busy; }

class AccountTest : public ::testing::Test {
 protected:
  AccountTest() { account = fake.add_account(kEmail); }
  // The handle is released and the thread awaited here, before any member such as the fake is
  // destroyed.
  ~AccountTest() override { stop(); }

  // Leaves the secrets a signed-in, registered computer keeps.
  void keep_signed_in(int64_t seconds_ago = 0) {
    // A separate state signs in directly against the fake and writes into the shared store.
    // `seconds_ago` sets how old the kept sign-in looks to the deletion checks.
    CloudState before(fake.base_url(), store, {}, testing::tuning_for(fake));
    ASSERT_TRUE(testing::sign_in_directly(fake, before, kEmail, seconds_ago));
    keep_session(*store, *before.session);
  }
  void start(std::chrono::milliseconds refresh_every = 1h) {
    // Statuses published before this start are skipped by `next(..., started)`, which matters when
    // a test starts more than once in a loop.
    started = log->count();
    // The one-hour default keeps the periodic refresh out of every test that doesn't ask for it.
    handle = start_cloud_account(store, fake.base_url(), log->sink(),
                                 testing::tuning_for(fake, 60s, refresh_every));
  }
  // Lets go of the handle and waits for the thread to end.
  void stop() {
    if (!handle) return;
    // The future is copied out first because the handle that owns it is about to be released.
    auto ended = handle->thread_ended;
    handle.reset();
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready) << "the cloud thread did not end";
  }
  // The next status published from now on that matches.
  AccountStatus next(const std::function<bool(const AccountStatus&)>& match, size_t from) {
    auto shown = log->wait_for(match, 30s, from);
    EXPECT_TRUE(shown) << "no such status was published";
    // On a timeout the failure is recorded and an empty status is returned, so the test goes on.
    return shown.value_or(AccountStatus{});
  }
  std::string sign_in_url(size_t from) {
    return next([](const AccountStatus& s) { return s.sign_in_url.has_value(); }, from).sign_in_url.value_or("");
  }

  FakeCloud fake;
  std::string account;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::shared_ptr<StatusLog> log = std::make_shared<StatusLog>();
  std::shared_ptr<AccountHandle> handle;
  size_t started = 0;  // statuses published before the handle was made
};

TEST_F(AccountTest, WithoutKeptSecretsTheAccountStartsSignedOutAndStaysQuiet) {
  start();
  AccountStatus now = account_status(*handle);
  EXPECT_EQ(proto::account_status_json(now), proto::account_status_json(signed_out_status(fake.base_url())));
  // Refreshing a signed-out account queues nothing.
  EXPECT_FALSE(refresh_account(*handle).busy);
  // The pause gives the thread time to do any work that should not happen, before the log and
  // request list are checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log->count(), 0u);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AccountTest, AKeptSessionStartsSignedInAndIsRefreshed) {
  keep_signed_in();
  const std::string device_id = read_device_record(*store->text("cloud-device"))->id;
  start();
  AccountStatus first = account_status(*handle);
  EXPECT_EQ(first.state, AccountState::SignedIn);
  EXPECT_EQ(first.email, kEmail);
  EXPECT_EQ(first.this_device, device_id);
  // The Refresh queued at start has already set busy when the first status is read.
  EXPECT_TRUE(first.busy);
  AccountStatus refreshed = next(idle, started);
  EXPECT_EQ(refreshed.state, AccountState::SignedIn);
  ASSERT_EQ(refreshed.devices.size(), 1u);
  EXPECT_EQ(refreshed.devices[0].id, device_id);
  EXPECT_TRUE(is_signed_in(*handle->state));
}

TEST_F(AccountTest, AKeptDeviceKeyThatIsNotSixtyFourHexDigitsIsDropped) {
  keep_signed_in();
  const std::string kept = *store->text("cloud-device");
  const std::string kept_id = read_device_record(kept)->id;
  // Seven is the length of "key":", so key_at points at the first hex digit of the 64.
  const size_t key_at = kept.find(R"("key":")") + 7;
  const std::string key = kept.substr(key_at, 64);
  // The three variants are 63 hex digits, 65 hex digits, and 64 characters ending in the non-hex
  // 'g'.
  for (const std::string& bad : {key.substr(1), key + "a", key.substr(1) + "g"}) {
    SCOPED_TRACE(bad);
    // The record is rebuilt with the bad key and closed right after it, on the assumption that the
    // key is its last member.
    store->put("cloud-device", kept.substr(0, key_at) + bad + "\"}");
    fake.clear_log();
    start();
    EXPECT_EQ(account_status(*handle).state, AccountState::SignedIn);
    EXPECT_FALSE(account_status(*handle).this_device);
    // The refresh goes out as a computer the account does not know yet.
    next(idle, started);
    auto me = fake.wait_for([](const auto& r) { return r.path == "/v1/account/me"; }, 1s);
    ASSERT_TRUE(me);
    // The dropped record means the refresh goes out under a newly made device id.
    EXPECT_NE(me->header("x-morvel-device"), kept_id);
    stop();
  }
}

TEST_F(AccountTest, JobsRunOneAfterAnotherAndTheFirstToEndClearsBusy) {
  keep_signed_in();
  start();
  next(idle, started);
  const size_t from = log->count();
  CannedAnswer slow;
  slow.status = 400;
  slow.body = R"({"error":"not_now"})";
  // The 400 answer, delayed 300 ms, keeps the refresh running while the rename is queued behind
  // it.
  slow.delay = 300ms;
  fake.script("GET", "/v1/account/me", slow);
  fake.clear_log();
  EXPECT_TRUE(refresh_account(*handle).busy);
  EXPECT_TRUE(rename_device(*handle, "Studio").busy);
  // The refresh fails and ends busy although the rename waits.
  AccountStatus after_first = next(idle, from);
  EXPECT_EQ(after_first.problem, AccountProblem::Failed);
  // The default name comes from the host name, as `device_name` shapes it.
  EXPECT_EQ(after_first.devices.at(0).name, device_name(host_name().value_or("")));
  AccountStatus after_second = next([](const AccountStatus& s) { return !s.busy && s.devices.size() == 1 &&
                                                                        s.devices[0].name == "Studio"; },
                                    from);
  EXPECT_EQ(after_second.problem, AccountProblem::Failed);  // the rename leaves the problem as it was
  auto requests = fake.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back().method, "PATCH");
  EXPECT_EQ(requests.back().body, R"({"name":"Studio"})");
  EXPECT_EQ(read_device_record(*store->text("cloud-device"))->name, "Studio");
}

TEST_F(AccountTest, RenamingToSpacesSendsNothing) {
  keep_signed_in();
  start();
  next(idle, started);
  fake.clear_log();
  const size_t from = log->count();
  // The all-space name is trimmed to empty, but a job is still queued, so busy shows.
  EXPECT_TRUE(rename_device(*handle, "   \t ").busy);
  EXPECT_FALSE(next([](const AccountStatus&) { return true; }, from).busy);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AccountTest, ForgettingThisComputerSignsItOut) {
  keep_signed_in();
  start();
  const std::string own = next(idle, started).this_device.value();
  fake.clear_log();
  const size_t from = log->count();
  std::string upper = own;
  // The id is upper-cased to check that forgetting lower-cases it before comparing it with this
  // computer's id.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  forget_device(*handle, upper);
  AccountStatus shown = next(idle, from);
  EXPECT_EQ(shown.state, AccountState::SignedOut);
  // Forgetting this computer revokes once at the issuer and fetches no account.
  EXPECT_EQ(fake.count("POST", "/oidc/revoke"), 1u);
  EXPECT_EQ(fake.count("GET", "/v1/account/me"), 0u);
  EXPECT_FALSE(store->text("cloud-session"));
}

TEST_F(AccountTest, ForgettingAnotherComputerRemovesItAndRefreshes) {
  // A second computer signs in to the same account with its own store, so the list holds two
  // devices.
  CloudState other(fake.base_url(), std::make_shared<MemorySecretStore>(), {}, testing::tuning_for(fake));
  ASSERT_TRUE(testing::sign_in_directly(fake, other, kEmail));
  keep_signed_in();
  start();
  ASSERT_EQ(next(idle, started).devices.size(), 2u);
  const size_t from = log->count();
  forget_device(*handle, other.device->id);
  AccountStatus shown = next(idle, from);
  EXPECT_EQ(shown.devices.size(), 1u);
  EXPECT_EQ(fake.count("DELETE", "/v1/devices/" + other.device->id), 1u);
}

TEST_F(AccountTest, ForgettingAnIdThatIsNoPathSegmentFailsWithItsText) {
  keep_signed_in();
  start();
  next(idle, started);
  fake.clear_log();
  const size_t from = log->count();
  // ".." cannot be one path segment, so the job fails before any request.
  forget_device(*handle, "..");
  EXPECT_EQ(next(idle, from).problem, AccountProblem::Failed);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AccountTest, ARecentSignInDeletesTheAccountAtOnce) {
  // A sign-in 100 s old is under 240 s, so no browser URL may ever be published.
  keep_signed_in(100);
  start();
  next(idle, started);
  // Extra secrets are planted to check that deletion removes them too.
  for (auto name : {"cloud-dek", "cloud-pairing", "cloud-dek-start"}) store->put(name, "kept");
  const size_t from = log->count();
  delete_account(*handle);
  AccountStatus shown = next(idle, from);
  EXPECT_EQ(fake.count("DELETE", "/v1/account"), 1u);
  for (const auto& s : log->published()) EXPECT_FALSE(s.sign_in_url);
  AccountStatus expected = signed_out_status(fake.base_url());
  expected.cloud_data_deleted = true;
  EXPECT_EQ(proto::account_status_json(shown), proto::account_status_json(expected));
  for (auto name : {"cloud-session", "cloud-device", "cloud-dek", "cloud-pairing", "cloud-dek-start"}) {
    EXPECT_FALSE(store->text(name)) << name;
  }
}

TEST_F(AccountTest, AnOlderSignInIsConfirmedInTheBrowserFirst) {
  // Age 240 sits exactly on the limit and does not count as recent; a missing auth_time also does
  // not. Both cases need the browser.
  for (std::optional<int64_t> age : {std::optional<int64_t>(240), std::optional<int64_t>()}) {
    SCOPED_TRACE(age.value_or(-1));
    keep_signed_in(age.value_or(0));
    if (!age) {
      auto session = read_kept_session(*store->text("cloud-session"));
      session->auth_time.reset();
      keep_session(*store, *session);
    }
    start();
    next(idle, started);
    fake.clear_log();
    const size_t from = log->count();
    delete_account(*handle);
    const std::string url = sign_in_url(from);
    ASSERT_NE(url.find("&prompt=login"), std::string::npos);
    // Nothing is deleted while the browser sign-in is still waiting.
    EXPECT_EQ(fake.count("DELETE", "/v1/account"), 0u);
    EXPECT_EQ(testing::sign_in_with_browser(fake, url, kEmail).status, 200);
    AccountStatus shown = next(idle, from);
    EXPECT_TRUE(shown.cloud_data_deleted);
    EXPECT_EQ(shown.state, AccountState::SignedOut);
    EXPECT_EQ(fake.count("DELETE", "/v1/account"), 1u);
    stop();
  }
}

TEST_F(AccountTest, OnlyTheSameAccountMayConfirmTheDeletion) {
  fake.add_account("bob@example.com");
  struct Case {
    std::string name;
    std::optional<std::string> kept_sub;
    std::string kept_email, browser_email;
    bool deleted;
  };
  // The first case keeps the real subject but confirms as bob. The last case keeps an empty
  // address, which matches nothing.
  const std::vector<Case> cases = {
      {"another subject", account, kEmail, "bob@example.com", false},
      {"no subject kept, the same address in other letters", std::nullopt, "ADA@example.com", kEmail, true},
      {"no subject kept, another address", std::nullopt, kEmail, "bob@example.com", false},
      {"no subject kept, no address kept", std::nullopt, "", kEmail, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sign-in 1000 s old forces the browser confirmation in every case.
    keep_signed_in(1000);
    auto session = read_kept_session(*store->text("cloud-session"));
    session->sub = c.kept_sub;
    session->email = c.kept_email;
    keep_session(*store, *session);
    start();
    next(idle, started);
    std::string refresh;
    {
      std::lock_guard cloud(handle->state->lock);
      refresh = handle->state->session->refresh;
    }
    fake.clear_log();
    const size_t from = log->count();
    delete_account(*handle);
    EXPECT_EQ(testing::sign_in_with_browser(fake, sign_in_url(from), c.browser_email).status, 200);
    AccountStatus shown = next(idle, from);
    EXPECT_EQ(fake.count("DELETE", "/v1/account"), c.deleted ? 1u : 0u);
    if (!c.deleted) {
      EXPECT_EQ(shown.problem, AccountProblem::SignInRefused);
      EXPECT_EQ(shown.state, AccountState::SignedIn);
      EXPECT_FALSE(shown.sign_in_url);
      std::lock_guard cloud(handle->state->lock);
      EXPECT_EQ(handle->state->session->refresh, refresh);
    }
    stop();
    fake.clear_log();
  }
}

TEST_F(AccountTest, CancellingAWaitingSignInEndsItWithoutAProblem) {
  start();
  start_sign_in(*handle);
  sign_in_url(started);
  const size_t from = log->count();
  // The waiting sign-in job is still running when cancel answers, so the answer still shows busy.
  EXPECT_TRUE(cancel_sign_in(*handle).busy);
  AccountStatus shown = next(idle, from);
  EXPECT_EQ(shown.state, AccountState::SignedOut);
  EXPECT_FALSE(shown.problem);
  EXPECT_FALSE(shown.sign_in_url);
}

TEST_F(AccountTest, LettingGoOfTheHandleEndsAWaitingSignInAndTheThread) {
  start();
  start_sign_in(*handle);
  sign_in_url(started);
  const auto asked = std::chrono::steady_clock::now();
  stop();
  // Ending within 5 s shows that releasing the handle cut short the browser wait.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(log->last()->state, AccountState::SignedOut);
  EXPECT_FALSE(log->last()->busy);
}

TEST_F(AccountTest, SigningInThroughTheHandle) {
  start();
  AccountStatus asked = start_sign_in(*handle);
  EXPECT_TRUE(asked.busy);
  const std::string url = sign_in_url(started);
  EXPECT_EQ(log->last()->state, AccountState::SigningIn);
  EXPECT_EQ(testing::sign_in_with_browser(fake, url, kEmail).status, 200);
  // After the browser sign-in, the account waits at NeedsTerms until `accept_terms` is given the
  // terms version.
  AccountStatus waiting =
      next([](const AccountStatus& s) { return s.state == AccountState::NeedsTerms && !s.busy; }, started);
  const size_t from = log->count();
  accept_terms(*handle, *waiting.terms_version);
  AccountStatus shown = next(idle, from);
  EXPECT_EQ(shown.state, AccountState::SignedIn);
  EXPECT_EQ(shown.devices.size(), 1u);
}

TEST_F(AccountTest, AQuietSignedInAccountIsRefreshedAfterTheInterval) {
  keep_signed_in();
  start(300ms);
  next(idle, started);
  // Three more refreshes, each published (by the answer and by the job's
  // end), none shown busy.
  const size_t from = log->count();
  // Waiting for index from+5 means six more statuses: three refreshes, each published twice.
  ASSERT_TRUE(log->wait_for([](const AccountStatus&) { return true; }, 30s, from + 5));
  auto published = log->published();
  for (size_t i = from; i < published.size(); ++i) {
    EXPECT_EQ(published[i].state, AccountState::SignedIn);
    EXPECT_FALSE(published[i].busy);
  }
  // Four fetches: the one queued at start plus at least three periodic ones.
  EXPECT_GE(fake.count("GET", "/v1/account/me"), 4u);
}

}  // namespace
}  // namespace morvel::cloud
