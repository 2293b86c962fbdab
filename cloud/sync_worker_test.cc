// The sync worker on its own thread against the fake: the waits it chooses,
// gathering changes into one round, commands held over, the key event, the
// approval's edge cases, a closed sync gate, a sign-out, an account known
// only after the first round, a refusal that asks for an account check, and
// the view a command answers with. The service's event stream is left out
// here (its thread is never started), so that every round comes from the
// test.
#include "cloud/sync_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "cloud/data_key.h"
#include "cloud/endpoints.h"
#include "cloud/sync_pass.h"
#include "cloud/testing/fake_cloud.h"
#include "cloud/testing/sync_computer.h"
#include "cloud/testing/sync_library.h"
#include "cloud/testing/test_support.h"

namespace morvel::cloud {
namespace {

using namespace std::chrono_literals;
using ViewState = SyncViewState;
using testing::CloudLogCapture;
using testing::FakeCloud;
using testing::kEmail;
using testing::SyncComputer;
using testing::SyncLibrary;
using testing::wait_until;

constexpr auto kLong = 30s;

// The waits the worker chose, in order.
class Waits {
 public:
  std::function<void(std::chrono::milliseconds)> hook() {
    return [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(mutex_);
      waits_.push_back(wait);
    };
  }
  std::vector<std::chrono::milliseconds> all() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

class SyncWorkerTest : public ::testing::Test {
 protected:
  SyncWorkerTest() { fake.add_account(kEmail); }

  SyncTuning tuning() {
    SyncTuning t = testing::quick_sync_tuning();
    t.events.start_thread = [](const std::function<void()>&) { return true; };
    t.on_wait = waits.hook();
    t.now_ms = [this] { return clock_ms += 1000; };
    return t;
  }
  // A computer whose worker runs, with the sync gate the test holds.
  std::unique_ptr<SyncComputer> computer(SyncLibrary* lib, std::optional<SyncTuning> given = {}) {
    SyncCallbacks callbacks;
    callbacks.gate = [this] { return gate_open.load(); };
    auto made = std::make_unique<SyncComputer>(fake, kEmail, given ? *given : tuning(),
                                               lib ? lib->path() : std::filesystem::path(), callbacks);
    EXPECT_TRUE(made->signed_in);
    return made;
  }
  // Rounds that finished, as the published views show them: each has a
  // lastSynced of its own (the test's clock moves on at every reading).
  static size_t rounds(SyncComputer& c) {
    std::set<int64_t> finished;
    for (const auto& view : c.views->published()) {
      if (view.state == ViewState::UpToDate) finished.insert(*view.last_synced);
    }
    return finished.size();
  }
  static bool wait_rounds(SyncComputer& c, size_t n) {
    return wait_until([&] { return rounds(c) >= n; }, kLong);
  }
  static void send(SyncComputer& c, SyncRequest request) {
    std::lock_guard lock(c.ctx->handle->lock);
    (void)c.ctx->handle->commands.send(std::move(request));
  }
  size_t requests_to(std::string_view method, std::string_view path_part) {
    size_t n = 0;
    for (const auto& r : fake.requests()) n += r.method == method && r.path.find(path_part) != std::string::npos;
    return n;
  }

  FakeCloud fake;
  Waits waits;
  std::atomic<int64_t> clock_ms{1'700'000'000'000};
  std::atomic<bool> gate_open{true};
};

TEST_F(SyncWorkerTest, AnIdleWorkerWaits300sWithAKeyAnd30sWithoutAndRunsARoundWhenTheWaitEnds) {
  SyncLibrary lib;
  auto a = computer(&lib);
  a->start_worker();
  ASSERT_TRUE(wait_until([&] { return !waits.all().empty(); }, kLong));
  EXPECT_EQ(waits.all().front(), 300s);
  EXPECT_EQ(a->view().state, ViewState::UpToDate);

  // B has no key and waits to be paired.
  Waits b_waits;
  SyncTuning b_tuning = tuning();
  b_tuning.on_wait = b_waits.hook();
  auto b = computer(nullptr, b_tuning);
  b->start_worker();
  ASSERT_TRUE(wait_until([&] { return !b_waits.all().empty(); }, kLong));
  EXPECT_EQ(b_waits.all().front(), 30s);
  EXPECT_EQ(b->view().state, ViewState::Waiting);

  // A wait that runs out is a SyncNow.
  SyncTuning quick = tuning();
  quick.idle_with_key = 50ms;
  a->restart(quick);
  a->start_worker();
  const size_t before = rounds(*a);
  EXPECT_TRUE(wait_rounds(*a, before + 3)) << "rounds: " << rounds(*a) - before;
}

TEST_F(SyncWorkerTest, ChangesWithinTheGatheringMakeOneRoundAndAnApprovalFollowsAtOnce) {
  SyncLibrary lib;
  auto a = computer(&lib);
  a->start_worker();
  ASSERT_TRUE(wait_rounds(*a, 1));
  auto b = computer(nullptr);
  ASSERT_FALSE(acquire_data_key(*b->ctx));  // B asks to be paired

  fake.clear_log();
  for (int i = 0; i < 10; ++i) send_sync_command(*a->ctx->handle, SyncCommand::LocalChange);
  approve_device(*a->ctx->handle, b->device_id());
  ASSERT_TRUE(wait_rounds(*a, 3));
  a->end();
  EXPECT_EQ(rounds(*a), 3u);  // the start, the gathered changes, the approval's

  // The changes' round came first, the approval right after it.
  std::vector<std::string> order;
  for (const auto& r : fake.requests()) {
    if (r.path == "/v1/sync/changes") order.push_back("pass");
    if (r.method == "PUT" && r.path.ends_with("/sealed-dek")) order.push_back("approve");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"pass", "approve", "pass"}));
  EXPECT_TRUE(acquire_data_key(*b->ctx));
}

TEST_F(SyncWorkerTest, AKeyEventDropsTheKeyUnlessAGatheringAbsorbsIt) {
  SyncLibrary lib;
  auto a = computer(&lib);
  a->start_worker();
  ASSERT_TRUE(wait_rounds(*a, 1));
  struct Case {
    const char* name;
    bool after_a_change;
    bool key_fetched_again;
  };
  for (const Case& c : {Case{"on its own", false, true}, Case{"in a gathering", true, false}}) {
    SCOPED_TRACE(c.name);
    // Without the kept copy, a dropped key is taken again from the sealed
    // copy and kept afresh.
    ASSERT_TRUE(a->store->forget("cloud-dek"));
    const size_t before = rounds(*a);
    if (c.after_a_change) send_sync_command(*a->ctx->handle, SyncCommand::LocalChange);
    send(*a, SyncRequest::server_event(SyncEventKind::Key));
    ASSERT_TRUE(wait_rounds(*a, before + 1));
    EXPECT_EQ(a->store->text("cloud-dek").has_value(), c.key_fetched_again);
  }
}

TEST_F(SyncWorkerTest, ApprovalsThatCannotGoAhead) {
  CloudLogCapture log;
  SyncLibrary lib;
  auto a = computer(&lib);
  a->start_worker();
  ASSERT_TRUE(wait_rounds(*a, 1));

  // An id no computer waits under: nothing is sent, the round still runs.
  fake.clear_log();
  approve_device(*a->ctx->handle, "0b8c3e0e-5a1d-4c7e-9f0e-1d2c3b4a5f60");
  ASSERT_TRUE(wait_rounds(*a, 2));
  EXPECT_EQ(requests_to("PUT", "/sealed-dek"), 0u);

  // A computer without the key has none to give.
  auto b = computer(nullptr);
  b->start_worker();
  ASSERT_TRUE(b->views->wait_for([](const SyncView& v) { return v.state == ViewState::Waiting; }));
  approve_device(*b->ctx->handle, a->device_id());
  EXPECT_TRUE(b->views->wait_for([](const SyncView& v) { return v.state == ViewState::Failed; }));
  auto failed = log.with_message("a sync pass failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("why"), "\"this computer has no data key to give\"");
}

TEST_F(SyncWorkerTest, AClosedGateRunsNoPassLeavesTheViewAndComesBackSoon) {
  SyncLibrary lib;
  auto a = computer(&lib);
  a->start_worker();
  ASSERT_TRUE(wait_rounds(*a, 1));
  const SyncView before = a->view();
  gate_open = false;
  fake.clear_log();
  const size_t waited = waits.all().size();
  send_sync_command(*a->ctx->handle, SyncCommand::SyncNow);
  ASSERT_TRUE(wait_until([&] { return waits.all().size() > waited; }, kLong));
  EXPECT_EQ(waits.all().back(), 30s);
  EXPECT_EQ(requests_to("GET", "/v1/sync/changes"), 0u);
  EXPECT_EQ(a->view(), before);
  EXPECT_EQ(rounds(*a), 1u);

  gate_open = true;
  send_sync_command(*a->ctx->handle, SyncCommand::SyncNow);
  ASSERT_TRUE(wait_rounds(*a, 2));
  EXPECT_GT(*a->view().last_synced, *before.last_synced);
}

TEST_F(SyncWorkerTest, ASignOutTurnsTheViewOffAndKeepsTheUnreadableCount) {
  SyncLibrary lib;
  auto a = computer(&lib);
  note_unreadable(*a->ctx, 2);
  a->start_worker();
  ASSERT_TRUE(wait_rounds(*a, 1));
  auto b = computer(nullptr);
  ASSERT_FALSE(acquire_data_key(*b->ctx));  // waiting: A lists B
  send_sync_command(*a->ctx->handle, SyncCommand::SyncNow);
  auto listed = a->views->wait_for([](const SyncView& v) {
    return v.state == ViewState::UpToDate && v.pending.size() == 1;
  });
  ASSERT_TRUE(listed);

  {
    std::lock_guard lock(a->cloud->lock);
    a->cloud->session.reset();
    a->cloud->status = signed_out_status(a->cloud->server);
  }
  const size_t published = a->views->count();
  send_sync_command(*a->ctx->handle, SyncCommand::SyncNow);
  auto off = a->views->wait_for([](const SyncView& v) { return v.state == ViewState::Off; }, kLong, published);
  ASSERT_TRUE(off);
  SyncView expected;
  expected.unreadable = 2;
  EXPECT_EQ(*off, expected);
  EXPECT_FALSE(a->ctx->events->running);  // the event stream is told to end
}

// At start the account is signed in before its check has answered, so sync
// cannot run yet; it runs as soon as the check answers, not at the end of
// the worker's wait. A SyncNow that came before is served by that round.
TEST_F(SyncWorkerTest, AWorkerThatFoundTheAccountNotYetKnownRunsARoundAsSoonAsItIsKnown) {
  SyncLibrary lib;
  SyncTuning patient = tuning();
  patient.idle_without_key = 1h;
  auto a = computer(&lib, patient);
  {
    std::lock_guard lock(a->cloud->lock);
    a->cloud->account_id.reset();
  }
  a->start_worker();
  ASSERT_TRUE(wait_until([&] { return waits.all().size() == 1; }, kLong));
  send_sync_command(*a->ctx->handle, SyncCommand::SyncNow);
  ASSERT_TRUE(wait_until([&] { return waits.all().size() == 2; }, kLong));
  EXPECT_EQ(a->view().state, ViewState::Off);
  EXPECT_EQ(rounds(*a), 0u);

  ASSERT_TRUE(fetch_me(*a->cloud));  // the account check answers
  EXPECT_TRUE(wait_rounds(*a, 1));
}

TEST_F(SyncWorkerTest, ARefusalSayingTheAccountMayBeGoneAsksForAnAccountCheckAtOnce) {
  SyncLibrary lib;
  auto a = computer(&lib);
  std::atomic<int> checks{0};
  set_account_check(*a->cloud, [&checks] { ++checks; });
  const struct {
    int status;
    const char* body;
    int checks;
  } cases[] = {
      {403, R"({"error":"not_registered"})", 1},
      {403, R"({"error":"forbidden"})", 1},
      {404, R"({"error":"not_found"})", 0},
      {400, R"({"error":"bad_request"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    checks = 0;
    fake.script("GET", "/v1/sync/state", testing::canned(c.status, c.body));
    EXPECT_FALSE(sync_round(*a->ctx));
    EXPECT_EQ(checks, c.checks);
  }
}

TEST_F(SyncWorkerTest, SyncNowAnswersTheViewFromBeforeItsRound) {
  SyncLibrary lib;
  auto a = computer(&lib);
  a->start_worker();
  ASSERT_TRUE(wait_rounds(*a, 1));
  const SyncView before = a->view();
  EXPECT_EQ(send_sync_command(*a->ctx->handle, SyncCommand::SyncNow), before);
  ASSERT_TRUE(wait_rounds(*a, 2));
  EXPECT_GT(*a->view().last_synced, *before.last_synced);
}

}  // namespace
}  // namespace morvel::cloud
