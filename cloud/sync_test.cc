// The sync handle the request loop uses, the rule for changing the view,
// and how failures become stops.
#include "cloud/sync.h"

#include <gtest/gtest.h>

#include "cloud/sync_context.h"
#include "cloud/sync_stop.h"
#include "cloud/testing/status_log.h"
#include "cloud/testing/sync_computer.h"
#include "cloud/testing/test_support.h"

namespace morvel::cloud {
namespace {

// Each row pairs a failure with the stop it must give. The last three rows pass through
// SyncFailure::from first, so they land on the same stops as the direct forms above them.
TEST(SyncFailureStatus, TurnsEachFailureIntoItsStop) {
  const struct {
    SyncFailure failure;
    SyncStop stop;
  } cases[] = {
      {{SyncFailure::NotSignedIn{}}, SyncStop::signed_out()},
      {{HttpError{HttpError::Unreachable{"connection refused"}}}, SyncStop::offline("connection refused")},
      {{HttpError{HttpError::Refused{"nope", std::nullopt, 403}}}, SyncStop::failed("the server refused: 403 nope")},
      {{HttpError{HttpError::Unreadable{"/v1/sync/state: missing field `latest`"}}},
       SyncStop::failed("the server's answer could not be read: /v1/sync/state: missing field `latest`")},
      {{HttpError{HttpError::UpdateRequired{"2.0"}}},
       SyncStop::failed("Morvel needs updating to reach the server (minimum 2.0)")},
      {{SyncFailure::Message{"no randomness: gone"}}, SyncStop::failed("no randomness: gone")},
      // An account's failure comes through as what it holds.
      {SyncFailure::from(AccountFailure::signed_out()), SyncStop::signed_out()},
      {SyncFailure::from({AccountError{HttpError{HttpError::Unreachable{"timed out"}}}}),
       SyncStop::offline("timed out")},
      {SyncFailure::from({AccountError{AccountError::IssuerRefused{"invalid_grant"}}}),
       SyncStop::failed("the issuer refused: invalid_grant")},
  };
  // Streaming the expected text makes a failing row show which case broke.
  for (const auto& c : cases) EXPECT_EQ(sync_failure_status(c.failure), c.stop) << c.stop.text;
}

TEST(SyncHandle, ApprovalAndRejectionSendTheIdLowerCased) {
  auto [sync, commands] = make_sync();
  // Mixed case goes in and lower case comes out: "ABC" is queued as "abc" and "Def-1" as "def-1",
  // in the order they were sent.
  approve_device(*sync, "ABC");
  reject_device(*sync, "Def-1");
  EXPECT_EQ(commands.try_recv(), (SyncRequest{SyncCommand::Approve, "abc"}));
  EXPECT_EQ(commands.try_recv(), (SyncRequest{SyncCommand::Reject, "def-1"}));
}

TEST(SyncHandle, ACommandAfterTheWorkerEndedIsDroppedAndTheViewIsTheAnswer) {
  auto [sync, commands] = make_sync();
  {
    // The view is set under its lock before the receiver goes, so the answer below can only come
    // from this stored view.
    std::lock_guard view(sync->view_lock);
    sync->view.state = SyncViewState::UpToDate;
    sync->view.last_synced = 1700000000000;
  }
  { auto ended = std::move(commands); }
  SyncView answer = send_sync_command(*sync, SyncCommand::SyncNow);
  EXPECT_EQ(answer.state, SyncViewState::UpToDate);
  EXPECT_EQ(answer.last_synced, 1700000000000);
  // An approval sent after the end answers with the same unchanged view.
  EXPECT_EQ(approve_device(*sync, "d2"), answer);
}

TEST(SyncView, IsPublishedOnlyWhenAChangeMadeItDiffer) {
  auto views = std::make_shared<testing::ViewLog>();
  auto cloud = std::make_shared<CloudState>("https://cloud.example", std::make_shared<testing::MemorySecretStore>());
  auto [sync, commands] = make_sync();
  // The log's sink is the context's publishing callback, so every view that change_view publishes
  // lands in views.
  SyncContext ctx(cloud, sync, std::move(commands), "", {{}, views->sink(), {}});
  auto waiting = [](SyncView& v) {
    v.state = SyncViewState::Waiting;
    v.code = "PFXY 95VN DD03 YZJE";
  };
  // The first call differs from the off view and is published. The second sets the same fields,
  // and the empty lambda changes nothing, so neither of them publishes.
  change_view(ctx, waiting);
  change_view(ctx, waiting);
  change_view(ctx, [](SyncView&) {});
  EXPECT_EQ(views->count(), 1u);
  // Adding 2 to unreadable makes the view differ again, so a second view is published. The
  // returned view matches the log's last entry and sync_status.
  SyncView counted = change_view(ctx, [](SyncView& v) { v.unreadable += 2; });
  ASSERT_EQ(views->count(), 2u);
  EXPECT_EQ(views->last(), counted);
  EXPECT_EQ(sync_status(*sync), counted);
}

}  // namespace
}  // namespace morvel::cloud
