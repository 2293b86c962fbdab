/*
 * Exercises the window, shortcut, account and sync methods with a fixture whose account handle has
 * no thread of its own. AccountJobs queue on a channel that the test drains, and SyncRequests wait
 * on the receiver returned by make_sync, so each test can see exactly which work a method asked
 * for. jobs() and commands() drain without blocking and return only what was queued since the
 * previous call. Status changes are made directly under the state's own lock, and the next method
 * answer is checked to reflect them.
 */
#include "agent/testing/handler_fixture.h"
#include "agent/testing/fake_secret_store.h"
#include "agent/companion/shortcuts.h"
#include "cloud/account.h"
#include "cloud/sync.h"
#include "proto/results.h"

namespace morvel::agent {
namespace {

using proto::Json;

class WindowMethodsTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A fresh ShortcutState for each test, so records from one test do not carry into the next.
    services.shortcuts = std::make_shared<ShortcutState>();
    // A handle without its thread: the queued jobs stay for the test to read.
    auto [queue, queued] = make_channel<cloud::AccountJob>();
    services.account = std::make_shared<cloud::AccountHandle>();
    // The server string given here comes back as the status's "server" field.
    services.account->state =
        std::make_shared<cloud::CloudState>("https://cloud.test", std::make_shared<testing::FakeSecretStore>());
    services.account->jobs = std::move(queue);
    account_jobs = std::move(queued);
    // The test keeps the receiving end, so commands queue up unread until commands() drains them.
    auto [sync, commands] = cloud::make_sync();
    services.cloud_sync = sync;
    sync_commands = std::move(commands);
  }
  // try_recv gives nothing once the queue is empty, so this never waits.
  std::vector<cloud::AccountJob> jobs() {
    std::vector<cloud::AccountJob> out;
    while (auto job = account_jobs.try_recv()) out.push_back(*job);
    return out;
  }
  bool sign_in_cancelled() { return services.account->state->sign_in_cancelled; }
  std::vector<cloud::SyncRequest> commands() {
    std::vector<cloud::SyncRequest> out;
    while (auto c = sync_commands.try_recv()) out.push_back(*c);
    return out;
  }
  // Replacing the receiver makes later sends on services.out fail, which the tests read as a
  // window that has gone.
  void close_output() { out = proto::OutputReceiver(); }

  Receiver<cloud::AccountJob> account_jobs;
  Receiver<cloud::SyncRequest> sync_commands;
};

// Voice keys are not window keys, and the capitalised theme key does not match either.
TEST_F(WindowMethodsTest, SyncedSettingOnlyForTheWindowsKeys) {
  EXPECT_EQ(error("setSyncedSetting", {{"key", "voice.listen"}, {"value", "on"}}),
            "voice.listen is not a setting the window keeps here");
  EXPECT_EQ(error("setSyncedSetting", {{"key", "voice.speak"}, {"value", "on"}}),
            "voice.speak is not a setting the window keeps here");
  EXPECT_EQ(error("setSyncedSetting", {{"key", "Appearance.theme"}, {"value", "dark"}}),
            "Appearance.theme is not a setting the window keeps here");
  EXPECT_FALSE(stored("voice.listen"));

  // A window key is stored as given and the answer is null.
  EXPECT_EQ(ok("setSyncedSetting", {{"key", "appearance.theme"}, {"value", "dark"}}), Json(nullptr));
  EXPECT_EQ(stored("appearance.theme"), "dark");

  // The same value again writes nothing: a write would now fail.
  break_settings();
  // The value is unchanged, so no write is attempted and the broken disk does not matter.
  EXPECT_EQ(ok("setSyncedSetting", {{"key", "appearance.theme"}, {"value", "dark"}}), Json(nullptr));
  EXPECT_EQ(error("setSyncedSetting", {{"key", "appearance.theme"}, {"value", "light"}}),
            "disk is full");
  EXPECT_EQ(stored("appearance.theme"), "dark");
}

TEST_F(WindowMethodsTest, AccountMethodsAnswerTheStatusAndQueueTheirJob) {
  using cloud::AccountJob;
  using Kind = AccountJob::Kind;
  using Jobs = std::vector<cloud::AccountJob>;
  // The expected replies are built from the handle's own status.
  Json signed_out = proto::account_status_json(cloud::account_status(*services.account));
  EXPECT_EQ(signed_out["state"], "signedOut");
  EXPECT_EQ(signed_out["server"], "https://cloud.test");
  EXPECT_EQ(signed_out["busy"], false);

  // Neither asks the "cloud" thread for anything while signed out.
  EXPECT_EQ(ok("refreshAccount"), signed_out);
  EXPECT_EQ(ok("account"), signed_out);
  EXPECT_EQ(ok("cancelSignIn"), signed_out);
  // cancelSignIn sets the cancel flag even though no sign-in was queued.
  EXPECT_TRUE(sign_in_cancelled());
  EXPECT_TRUE(jobs().empty());

  // Each of the others queues its job and answers the status it was queued
  // in: busy from then on.
  Json busy = signed_out;
  busy["busy"] = true;
  EXPECT_EQ(ok("signIn"), busy);
  EXPECT_FALSE(sign_in_cancelled());
  EXPECT_EQ(ok("signOut"), busy);
  // Signing out raises the cancel flag; deleting the account clears it again.
  EXPECT_TRUE(sign_in_cancelled());  // a sign-in that waits stops
  EXPECT_EQ(ok("deleteAccount"), busy);
  EXPECT_FALSE(sign_in_cancelled());
  EXPECT_EQ(ok("acceptTerms", {{"version", "2026-01"}}), busy);
  EXPECT_EQ(ok("forgetDevice", {{"id", "AB-12"}}), busy);
  EXPECT_EQ(ok("renameDevice", {{"name", "  Study Mac \n"}}), busy);
  // Parameters are normalised before queuing: "AB-12" becomes "ab-12" and the device name is
  // trimmed.
  EXPECT_EQ(jobs(), (Jobs{AccountJob::of(Kind::SignIn), AccountJob::of(Kind::SignOut),
                          AccountJob::of(Kind::DeleteAccount), AccountJob::of(Kind::AcceptTerms, "2026-01"),
                          AccountJob::of(Kind::ForgetDevice, "ab-12"), AccountJob::of(Kind::RenameDevice, "Study Mac")}));

  {
    std::lock_guard cloud(services.account->state->lock);
    services.account->state->status.state = cloud::AccountState::SignedIn;
  }
  // Once signed in, refreshAccount queues a Refresh job.
  EXPECT_EQ(ok("refreshAccount")["state"], "signedIn");
  EXPECT_EQ(jobs(), Jobs{AccountJob::of(Kind::Refresh)});
}

TEST_F(WindowMethodsTest, SyncMethodsAnswerTheStatusAndTellTheWorker) {
  // The worker never runs, so every answer below stays "off".
  Json off = proto::sync_status_json(cloud::sync_status(*services.cloud_sync));
  EXPECT_EQ(off["state"], "off");
  for (const char* method : {"syncStatus", "syncNow", "startSyncOver"}) EXPECT_EQ(ok(method), off) << method;
  EXPECT_EQ(ok("approveDevice", {{"id", "DEV-1"}}), off);
  EXPECT_EQ(ok("rejectDevice", {{"id", "Dev-2"}}), off);
  using cloud::SyncCommand;
  // syncStatus queues nothing, and device ids are lowercased: "DEV-1" becomes "dev-1".
  EXPECT_EQ(commands(), (std::vector<cloud::SyncRequest>{{SyncCommand::SyncNow, ""},
                                                        {SyncCommand::StartOver, ""},
                                                        {SyncCommand::Approve, "dev-1"},
                                                        {SyncCommand::Reject, "dev-2"}}));

  // The answer is the view at the time of the call.
  {
    std::lock_guard guard(services.cloud_sync->view_lock);
    services.cloud_sync->view.state = cloud::SyncViewState::UpToDate;
  }
  // The changed view shows up in the very next answer.
  EXPECT_EQ(ok("syncNow")["state"], "upToDate");
}

TEST_F(WindowMethodsTest, AccountAndSyncWithoutTheirServicesFail) {
  // Without these services each method fails with its service's message before doing anything.
  services.account.reset();
  services.cloud_sync.reset();
  EXPECT_EQ(error("signIn"), "the cloud account is not running");
  EXPECT_EQ(error("syncNow"), "sync is not running");
}

TEST_F(WindowMethodsTest, ShortcutMethodsPublishTheirEvents) {
  // "ctrl" is rewritten to "control" both in the record and in the stored row.
  Json record = ok("setShortcuts", {{"search", "ctrl+alt+F"}});
  EXPECT_EQ(record["search"], "control+alt+F");
  EXPECT_EQ(stored("shortcut.search"), "control+alt+F");
  EXPECT_EQ(published(), std::vector<std::string>{proto::encode_message(proto::Message::event("shortcuts", record))});
  EXPECT_EQ(ok("shortcuts"), record);

  // Registering stores nothing but still publishes one shortcuts event.
  EXPECT_EQ(ok("shortcutsRegistered", {{"search", true}, {"voice", true}}), Json(nullptr));
  auto lines = published();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("{\"event\":\"shortcuts\"")) << lines[0];

  // A non-boolean "paused" is sent on as false, as the expected event shows.
  EXPECT_EQ(ok("pauseShortcuts", {{"paused", "yes"}}), Json(nullptr));
  EXPECT_EQ(published(), std::vector<std::string>{R"({"event":"shortcutsPaused","data":{"paused":false}})"});
}

TEST_F(WindowMethodsTest, SetShortcutsThatStoredDoesNotFailForAWindowThatWent) {
  close_output();
  // The output is already closed, yet the shortcut is stored and the record is answered, with
  // "cmd" becoming "super".
  Json record = ok("setShortcuts", {{"voice", "cmd+shift+V"}});
  EXPECT_EQ(record["voice"], "super+shift+V");
  EXPECT_EQ(stored("shortcut.voice"), "super+shift+V");
  // Nothing is kept for a pause, so there the gone window is the answer.
  EXPECT_EQ(error("pauseShortcuts", {{"paused", true}}), "the window is gone");
}

TEST_F(WindowMethodsTest, RefusedShortcutsChangeNothing) {
  // A number is refused before anything is stored or published.
  EXPECT_EQ(error("setShortcuts", {{"search", 5}}), "search is a key combination or null");
  EXPECT_FALSE(stored("shortcut.search"));
  EXPECT_TRUE(published().empty());
}

TEST_F(WindowMethodsTest, WindowMethodsAnswerNullWithoutPresence) {
  // The fixture sets no presence, so each of these answers null.
  for (const char* method : {"openWindow", "prepareWindow", "boxClosed"}) EXPECT_EQ(ok(method), Json(nullptr));
}

}  // namespace
}  // namespace morvel::agent
