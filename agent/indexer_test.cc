/*
 * Checks that each background loop ends either on the control's stop or when its wake channel
 * closes, that upkeep reads the thumbnail cap from a real index and starts idle, that upkeep
 * reports the index's error when the index path is a folder, and the order in which the bundled
 * archive is looked for.
 */
#include "agent/indexer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;

TEST(IndexerTest, TheIndexerEndsOnStopEvenWhileItHoldsItsOwnWakeSender) {
  auto control = std::make_shared<IndexControl>();
  auto [tx, rx] = make_channel<IndexerWake>();
  IndexerInputs in;
  in.control = control;
  in.phase = std::make_shared<IndexPhase>();
  in.wake = std::move(rx);
  // The indexer holds a sender to its own channel, so the channel cannot close while it runs; only
  // the stop flag can end the loop here.
  in.wake_sender = tx;
  in.stop_check = 5ms;
  std::thread indexer(indexer_thread, std::move(in));
  EXPECT_TRUE(tx.send(IndexerWake::LookAgain));
  control->set_stop();
  indexer.join();
  // The send fails only because the receiver went away with the joined thread.
  EXPECT_FALSE(tx.send(IndexerWake::WalkAll)) << "the indexer's end of the channel is gone";
}

TEST(IndexerTest, TheIndexerEndsWhenItsWakeChannelCloses) {
  auto [tx, rx] = make_channel<IndexerWake>();
  IndexerInputs in;
  in.control = std::make_shared<IndexControl>();
  in.wake = std::move(rx);
  // With a ten-second poll, a prompt join can only come from the channel closing, not from a stop
  // check.
  in.stop_check = 10s;
  std::thread indexer(indexer_thread, std::move(in));
  { auto gone = std::move(tx); }
  indexer.join();
}

TEST(IndexerTest, IdleReleaseEndsOnStop) {
  auto control = std::make_shared<IndexControl>();
  IdleReleaseInputs in;
  in.control = control;
  in.tick = 5ms;
  std::thread idle(idle_release_thread, std::move(in));
  control->set_stop();
  idle.join();
}

TEST(IndexerTest, UpkeepReadsTheCapReportsIdleAndEndsWhenStopped) {
  morvel::testing::TempDir dir;
  const auto index = dir.path() / "index.db";
  {
    auto conn = db::open_index(index);
    ASSERT_TRUE(conn) << conn.error().text();
    // Stored with a leading plus sign; the check below expects upkeep to read it as 5000.
    ASSERT_TRUE(db::set_setting(*conn, db::kThumbnailsCap, "+5000"));
  }
  auto [out, out_rx] = make_channel<std::string>();
  auto [wake, wake_rx] = make_channel<IndexerWake>();
  auto started = start_upkeep(index, dir.path() / "cache", std::make_shared<IndexControl>(), out, wake);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->upkeep->thumbnail_cap.load(), 5000u);
  EXPECT_EQ(started->upkeep->thumbnail_bytes.load(), -1);
  EXPECT_EQ(cleanup_status(*started->upkeep), CleanupKind::Idle);
  EXPECT_FALSE(started->upkeep->write_gate->is_closed());
  // Stopped first, so the housekeeping thread can return before the join.
  stop_upkeep(*started->upkeep);
  started->housekeeping.join();
}

TEST(IndexerTest, UpkeepFailsWithTheIndexsError) {
  morvel::testing::TempDir dir;
  auto [out, out_rx] = make_channel<std::string>();
  auto [wake, wake_rx] = make_channel<IndexerWake>();
  std::filesystem::create_directories(dir.path() / "index.db");  // a folder where the index should be
  auto started = start_upkeep(dir.path() / "index.db", dir.path(), std::make_shared<IndexControl>(), out, wake);
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().text().empty());
}

TEST(IndexerTest, TheBundledArchiveIsFoundBesideOrInResources) {
  morvel::testing::TempDir dir;
  const auto exe = dir.path() / "bin" / "morvel-agent";
  std::filesystem::create_directories(dir.path() / "bin");
  EXPECT_EQ(bundled_models_archive_for(exe, "/pinned/models.tar.zst"), "/pinned/models.tar.zst");
  // No archive exists beside the executable or in Resources yet, so the bare name comes back.
  EXPECT_EQ(bundled_models_archive_for(exe, nullptr), "models.tar.zst");
  EXPECT_EQ(bundled_models_archive_for(std::nullopt, nullptr), "models.tar.zst");
  std::filesystem::create_directories(dir.path() / "Resources");
  std::ofstream(dir.path() / "Resources" / "models.tar.zst") << "x";
  // For dir/bin/morvel-agent the second candidate is dir/Resources/models.tar.zst.
  EXPECT_EQ(bundled_models_archive_for(exe, nullptr), dir.path() / "Resources" / "models.tar.zst");
  std::ofstream(dir.path() / "bin" / "models.tar.zst") << "x";
  // With both present, the one beside the executable wins because it is tried first.
  EXPECT_EQ(bundled_models_archive_for(exe, nullptr), dir.path() / "bin" / "models.tar.zst");
}

}  // namespace
}  // namespace morvel::agent
