#include "agent/index/indexer.h"
#include "agent/upkeep/worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "agent/index/index_cycle.h"
#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "db/folders.h"
#include "scan/testing/images.h"
#include "db/lib.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a thread of its own; the future is ready once it ended. A
// body that never ends fails the test at a bounded wait instead of hanging
// it (its thread is then left to the process).
template <typename F>
std::future<void> run_detached(F body) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([body = std::move(body), done]() mutable {
    body();
    done->set_value();
  }).detach();
  return ended;
}

TEST(IndexerTest, TheIndexerEndsOnStopEvenWhileItHoldsItsOwnWakeSender) {
  morvel::testing::TempDir dir;
  auto control = std::make_shared<IndexControl>();
  auto [tx, rx] = make_channel<IndexerWake>();
  IndexerInputs in;
  in.index_path = dir.path() / "index.db";
  in.cache = dir.path() / "cache";
  in.control = control;
  in.phase = std::make_shared<IndexPhase>();
  in.wake = std::move(rx);
  in.wake_sender = tx;
  in.stop_check = 5ms;
  std::thread indexer(indexer_thread, std::move(in));
  EXPECT_TRUE(tx.send(IndexerWake::LookAgain));
  control->set_stop();
  indexer.join();
  EXPECT_FALSE(tx.send(IndexerWake::WalkAll)) << "the indexer's end of the channel is gone";
}

TEST(IndexerTest, TheIndexerEndsWhenItsWakeChannelCloses) {
  morvel::testing::TempDir dir;
  auto [tx, rx] = make_channel<IndexerWake>();
  IndexerInputs in;
  in.index_path = dir.path() / "index.db";
  in.control = std::make_shared<IndexControl>();
  in.phase = std::make_shared<IndexPhase>();
  in.wake = std::move(rx);
  in.stop_check = 10min;  // only the channel's end can end it in time
  auto ended = run_detached([in = std::move(in)]() mutable { indexer_thread(std::move(in)); });
  { auto gone = std::move(tx); }
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready) << "the indexer went on waiting on a closed channel";
}

// A library on disk and the indexer's inputs over it.
class IndexerCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = dir.path() / "library";
    std::filesystem::create_directories(library);
    auto conn = db::open_index(index());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(db::add_folder(*conn, library));
  }
  std::filesystem::path index() const { return dir.path() / "index.db"; }

  // Each cycle queues housekeeping, so the upkeep jobs count the cycles.
  IndexerInputs inputs() {
    IndexerInputs in;
    in.index_path = index();
    in.cache = dir.path() / "cache";
    in.control = control;
    in.phase = phase;
    in.wake = std::move(wake_rx);
    in.wake_sender = wake_tx;
    in.stop_check = 10ms;
    in.upkeep = upkeep;
    in.housekeeping_every = 0s;
    in.full_walk_watched = in.full_walk_polled = 1h;
    in.gather_quiet = 200ms;
    in.gather_longest = 2s;
    return in;
  }

  // Waits (at most 30 s) until `want` cycles ended in all; then how many did.
  size_t cycles(size_t want) {
    for (auto until = std::chrono::steady_clock::now() + 30s; ended_ < want && std::chrono::steady_clock::now() < until;)
      if (jobs_rx.recv_for(20ms).item) ++ended_;
    return ended_;
  }
  // How many cycles ended after a quiet spell in which no more should.
  size_t cycles_after_quiet() {
    std::this_thread::sleep_for(500ms);
    while (jobs_rx.try_recv()) ++ended_;
    return ended_;
  }
  size_t walks(testing::LogCapture& log) { return log.with_message("walked").size(); }

  // The count once it reaches `want` (and the indexer is idle), or, with
  // AtLeast, once it is `want` or more whatever the indexer is doing; else
  // the last one read after 60 s.
  enum Reach { Idle, AtLeast };
  int64_t wait_for_count(const std::string& sql, int64_t want, Reach reach = Idle) {
    auto conn = db::open_index_read_only(index());
    int64_t got = -1;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (auto r = conn->query_int64(sql); r && *r) got = **r;
      if (reach == AtLeast && got >= want) return got;
      if (got == want && phase->get() == Phase::Idle) return got;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }

  morvel::testing::TempDir dir;
  std::filesystem::path library;
  std::shared_ptr<IndexControl> control = std::make_shared<IndexControl>();
  std::shared_ptr<IndexPhase> phase = std::make_shared<IndexPhase>();
  IndexerWakeSender wake_tx;
  IndexerWakeReceiver wake_rx;
  void make_channel_pair() { std::tie(wake_tx, wake_rx) = make_channel<IndexerWake>(); }
  Receiver<UpkeepJob> jobs_rx;  // before the upkeep that fills it
  std::shared_ptr<Upkeep> upkeep = [this] {
    auto u = std::make_shared<Upkeep>();
    auto [tx, rx] = make_channel<UpkeepJob>();
    u->jobs = std::move(tx);
    jobs_rx = std::move(rx);
    return u;
  }();

 private:
  size_t ended_ = 0;
};

TEST_F(IndexerCycleTest, TheFirstCycleWalksAndIndexesAndAWakeWalksAgain) {
  make_channel_pair();
  scan::testing::magick({"-size", "64x48", "xc:red", (library / "a.jpg").string()});
  scan::testing::magick({"-size", "64x48", "xc:blue", (library / "b.png").string()});
  testing::LogCapture log;
  std::thread indexer(indexer_thread, inputs());
  EXPECT_EQ(wait_for_count("SELECT count(*) FROM photo WHERE indexed_at IS NOT NULL", 2), 2);
  ASSERT_TRUE(log.wait_for("indexed"));
  EXPECT_EQ(log.with_message("indexing runs at a lower priority").size(), 1u);
  EXPECT_EQ(log.with_message("walked").size(), 1u);

  std::filesystem::remove(library / "a.jpg");
  ASSERT_TRUE(wake_tx.send(IndexerWake::LookAgain));
  EXPECT_EQ(wait_for_count("SELECT count(*) FROM photo", 1), 1);
  control->set_stop();
  indexer.join();
  EXPECT_EQ(phase->get(), Phase::Idle);
}

// The periodic full walk comes after the period of a library whose folders
// are all watched, or after the shorter one while a folder is polled.
TEST_F(IndexerCycleTest, WithoutAWakeTheFoldersAreWalkedAgainAfterThePeriod) {
  struct Case {
    std::string what;
    size_t watch_limit;
    std::chrono::milliseconds watched, polled;
  };
  const std::vector<Case> cases = {{"every folder watched", 0, 200ms, 1h}, {"a folder polled", 1, 1h, 200ms}};
  std::filesystem::create_directory(library / "sub");  // two watches: one past the limit of 1
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_channel_pair();
    control->stop = 0;
    auto in = inputs();
    in.watch_options.watch_limit = c.watch_limit;
    in.full_walk_watched = c.watched;
    in.full_walk_polled = c.polled;
    testing::LogCapture log;
    std::thread indexer(indexer_thread, std::move(in));
    EXPECT_TRUE(log.wait_for("walked", 3)) << "no periodic walk";
    EXPECT_EQ(log.with_message("cannot watch this folder, polling it instead (on Linux, see "
                               "fs.inotify.max_user_watches)").size(), c.watch_limit)
        << "one warning, however often the folder is tried again";
    control->set_stop();
    indexer.join();
  }
}

TEST_F(IndexerCycleTest, AChangeGathersTheWakesThatFollowIntoOneCycle) {
  make_channel_pair();
  testing::LogCapture log;
  std::thread indexer(indexer_thread, inputs());
  ASSERT_EQ(cycles(1), 1u);
  EXPECT_EQ(walks(log), 1u) << "the first cycle walks every folder";

  // A change, then a rescan while the change is being gathered: one cycle,
  // walking every folder.
  ASSERT_TRUE(wake_tx.send(IndexerWake::FileChanges));
  ASSERT_TRUE(wake_tx.send(IndexerWake::WalkAll));
  EXPECT_EQ(cycles(2), 2u);
  EXPECT_EQ(cycles_after_quiet(), 2u);
  EXPECT_EQ(walks(log), 2u);

  // A look without walking walks nothing.
  ASSERT_TRUE(wake_tx.send(IndexerWake::LookAgain));
  EXPECT_EQ(cycles(3), 3u);
  EXPECT_EQ(walks(log), 2u);

  // Three wakes waiting when a cycle ends make one more cycle.
  control->hold = 1;
  ASSERT_TRUE(wake_tx.send(IndexerWake::LookAgain));  // taken; the cycle it starts waits for the hold
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wake_tx.send(IndexerWake::LookAgain));
  control->hold = 0;
  EXPECT_EQ(cycles(5), 5u);
  EXPECT_EQ(cycles_after_quiet(), 5u);
  control->set_stop();
  indexer.join();
  EXPECT_EQ(phase->get(), Phase::Idle);
}

// A library folder moved away and back, like a drive plugged in again,
// sends no event the watcher could see: the indexer looks for its return
// and walks it whole within moments, not at the hourly walk.
TEST_F(IndexerCycleTest, AFolderThatComesBackIsWalkedWithinMoments) {
  make_channel_pair();
  scan::testing::magick({"-size", "64x48", "xc:red", (library / "a.jpg").string()});
  scan::testing::magick({"-size", "64x48", "xc:blue", (library / "b.jpg").string()});
  auto in = inputs();  // the periodic walk an hour away
  in.return_poll = 50ms;
  testing::LogCapture log;
  std::thread indexer(indexer_thread, std::move(in));
  EXPECT_EQ(wait_for_count("SELECT count(*) FROM photo WHERE indexed_at IS NOT NULL", 2), 2);

  const auto away = dir.path() / "away";
  std::filesystem::rename(library, away);
  EXPECT_TRUE(log.wait_for("library folder is not reachable, keeping its photos until it is back"));
  std::filesystem::remove(away / "a.jpg");
  scan::testing::magick({"-size", "64x48", "xc:green", (away / "c.jpg").string()});
  std::filesystem::rename(away, library);
  EXPECT_EQ(wait_for_count("SELECT count(*) FROM photo WHERE name IN ('b.jpg', 'c.jpg') AND indexed_at IS NOT NULL", 2),
            2);
  EXPECT_EQ(wait_for_count("SELECT count(*) FROM photo", 2), 2);
  control->set_stop();
  indexer.join();
}

TEST_F(IndexerCycleTest, HousekeepingIsQueuedAtMostOncePerPeriod) {
  make_channel_pair();
  auto in = inputs();
  in.housekeeping_every = 1h;
  testing::LogCapture log;
  std::thread indexer(indexer_thread, std::move(in));
  ASSERT_TRUE(log.wait_for("walked", 1));
  ASSERT_TRUE(wake_tx.send(IndexerWake::WalkAll));
  ASSERT_TRUE(log.wait_for("walked", 2));
  control->set_stop();
  indexer.join();
  EXPECT_EQ(cycles_after_quiet(), 1u) << "two cycles, one housekeeping";
  EXPECT_TRUE(upkeep->budget_clock.has_value());
}

TEST_F(IndexerCycleTest, AnIndexThatDoesNotOpenIsTriedAgain) {
  make_channel_pair();
  const auto blocked = dir.path() / "later.db";
  std::filesystem::create_directories(blocked);  // a folder where the index should be
  auto in = inputs();
  in.index_path = blocked;
  in.open_retry = 50ms;
  testing::LogCapture log("morvel_agent");
  std::thread indexer(indexer_thread, std::move(in));
  ASSERT_TRUE(log.wait_for("indexing could not open the index, trying again every 30 s"));
  std::this_thread::sleep_for(200ms);
  std::filesystem::remove(blocked);
  ASSERT_TRUE(log.wait_for("indexing opened the index"));
  EXPECT_EQ(cycles(1), 1u);
  EXPECT_EQ(log.with_message("indexing could not open the index, trying again every 30 s").size(), 1u)
      << "logged once, not at every try";
  control->set_stop();
  indexer.join();
}

// A cycle that fails (here the index refuses the pass's writes, as a full
// disk does) is tried again by itself once the cause is gone, with no wake
// and long before the periodic walk.
TEST_F(IndexerCycleTest, AFailedCycleIsTriedAgainByItselfOnceTheCauseIsGone) {
  make_channel_pair();
  scan::testing::magick({"-size", "64x48", "xc:red", (library / "a.jpg").string()});
  scan::testing::magick({"-size", "64x48", "xc:blue", (library / "b.jpg").string()});
  auto conn = db::open_index(index());
  ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse BEFORE UPDATE OF indexed_at ON photo "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  auto in = inputs();  // the periodic walk an hour away
  in.retry_first = 20ms;
  in.retry_longest = 100ms;
  testing::LogCapture log;
  std::thread indexer(indexer_thread, std::move(in));
  EXPECT_TRUE(log.wait_for("indexing tries again later", 3)) << "a failed cycle is tried again, and again";
  // Each failure is followed by its retry's line; the indexer may be between
  // the two when they are counted.
  const auto retries = log.with_message("indexing tries again later").size();
  const auto failures = log.with_message("indexing cycle failed").size();
  EXPECT_TRUE(failures == retries || failures == retries + 1) << failures << " failures, " << retries << " retries";
  EXPECT_EQ(log.with_message("walked").size(), 1u) << "what failed is tried again without walking the library";

  EXPECT_TRUE(conn->exec("DROP TRIGGER refuse"));
  EXPECT_EQ(wait_for_count("SELECT count(*) FROM photo WHERE indexed_at IS NOT NULL", 2), 2);
  control->set_stop();
  indexer.join();
}

// A walk, or the writing of changes the watcher saw, that the index refuses
// (as a full disk does) passes over its folder without failing the cycle;
// the folder is walked again by itself once the cause is gone, with no wake
// and long before the periodic walk, so its photos are listed.
TEST_F(IndexerCycleTest, AFolderWhoseWalkOrChangesFailedIsWalkedAgainByItselfOnceTheCauseIsGone) {
  make_channel_pair();
  scan::testing::magick({"-size", "64x48", "xc:red", (library / "a.jpg").string()});
  auto conn = db::open_index(index());
  const std::string refuse =
      "CREATE TRIGGER refuse BEFORE INSERT ON photo BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
  ASSERT_TRUE(conn->exec(refuse));
  auto in = inputs();  // the periodic walk an hour away
  in.retry_first = 20ms;
  in.retry_longest = 100ms;
  testing::LogCapture log;
  std::thread indexer(indexer_thread, std::move(in));
  const std::string listed = "SELECT count(*) FROM photo";

  // The first walk fails.
  EXPECT_TRUE(log.wait_for("walk failed", 2)) << "the refused walk is tried again";
  EXPECT_TRUE(conn->exec("DROP TRIGGER refuse"));
  EXPECT_EQ(wait_for_count(listed, 1), 1) << "the folder was not walked again";

  // A photo dropped in is refused as it is written.
  ASSERT_TRUE(conn->exec(refuse));
  const size_t failed_before = log.with_message("walk failed").size() + log.with_message("applying changes failed").size();
  scan::testing::magick({"-size", "64x48", "xc:blue", (library / "b.jpg").string()});
  for (auto until = std::chrono::steady_clock::now() + 30s;
       log.with_message("walk failed").size() + log.with_message("applying changes failed").size() < failed_before + 2 &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(conn->exec("DROP TRIGGER refuse"));
  EXPECT_EQ(wait_for_count(listed, 2), 2) << "the photo seen while the index refused it was not listed";
  control->set_stop();
  indexer.join();
}

// A long pass gives way after its batch to a folder added meanwhile: the
// folder is walked and listed while the pass still has most of its photos
// to do, and the pass then carries on to the end.
TEST_F(IndexerCycleTest, ALongPassGivesWayToAnAddedFolderAndCarriesOnAfterIt) {
  make_channel_pair();
  constexpr int kPhotos = 400;
  const auto first = library / "0.jpg";
  scan::testing::magick({"-size", "640x480", "plasma:", first.string()});
  const auto bytes = scan::testing::read_bytes(first);
  for (int i = 1; i < kPhotos; ++i) {
    auto copy = bytes;
    copy.push_back(static_cast<uint8_t>(i));  // after the image's end: another file, the same picture
    copy.push_back(static_cast<uint8_t>(i >> 8));
    scan::testing::write_bytes(library / (std::to_string(i) + ".jpg"), copy);
  }
  const auto added = dir.path() / "added";
  std::filesystem::create_directories(added);
  scan::testing::magick({"-size", "64x48", "xc:blue", (added / "new.jpg").string()});

  control->pace = static_cast<uint8_t>(Pace::Yield);  // small batches with rests between them: a long pass
  testing::LogCapture log;
  std::thread indexer(indexer_thread, inputs());
  auto conn = db::open_index(index());
  EXPECT_GE(wait_for_count("SELECT count(*) FROM photo WHERE indexed_at IS NOT NULL", 8, AtLeast), 8);
  const int64_t folder = db::add_folder(*conn, added).value_or(-1);
  EXPECT_TRUE(wake_tx.send(IndexerWake::LookAgain));  // as "addFolder" wakes the indexer
  const std::string listed = "SELECT count(*) FROM photo WHERE folder_id = " + std::to_string(folder);
  EXPECT_EQ(wait_for_count(listed, 1, AtLeast), 1);
  EXPECT_LT(*conn->query_int64("SELECT count(*) FROM photo WHERE indexed_at IS NOT NULL AND folder_id <> " +
                               std::to_string(folder)),
            kPhotos)
      << "the added folder was listed only once the pass had ended";

  control->pace = static_cast<uint8_t>(Pace::Full);
  EXPECT_EQ(wait_for_count("SELECT count(*) FROM photo WHERE indexed_at IS NOT NULL", kPhotos + 1), kPhotos + 1);
  EXPECT_GE(log.with_message("indexing gave way to newer changes and carries on after them").size(), 1u);
  control->set_stop();
  indexer.join();
}

TEST_F(IndexerCycleTest, CountsCoverTheThreeCompletions) {
  auto conn = db::open_index(index());
  ASSERT_TRUE(conn->exec("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, "
                         "indexed_at) VALUES (1, '/x/a.jpg', 'a.jpg', 'jpg', 1, 0, 0, 5)"));
  EXPECT_EQ(*count_unset(*conn, Completion::Indexed), 0);
  EXPECT_EQ(*count_unset(*conn, Completion::Texted), 1);
  EXPECT_EQ(*count_unset(*conn, Completion::Faced), 1);
}

// The idle release sleeps between looks in a wait that the stop ends: with a
// tick of ten minutes, only the stop itself can end it in time.
TEST(IndexerTest, IdleReleaseWakesOnStop) {
  auto control = std::make_shared<IndexControl>();
  IdleReleaseInputs in;
  in.control = control;
  in.tick = 10min;
  auto ended = run_detached([in = std::move(in)]() mutable { idle_release_thread(std::move(in)); });
  std::this_thread::sleep_for(20ms);  // most likely asleep by now; the test holds either way
  control->set_stop();
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready) << "the idle release slept through the stop";
}

TEST(IndexerTest, UpkeepReadsTheCapReportsIdleAndEndsWhenStopped) {
  morvel::testing::TempDir dir;
  const auto index = dir.path() / "index.db";
  {
    auto conn = db::open_index(index);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(db::set_setting(*conn, db::kThumbnailsCap, "+5000"));
  }
  auto [out, out_rx] = make_channel<proto::OutgoingLine>();
  auto [wake, wake_rx] = make_channel<IndexerWake>();
  auto started = start_upkeep(index, dir.path() / "cache", std::make_shared<IndexControl>(), out, wake);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->upkeep->thumbnail_cap.load(), 5000u);
  EXPECT_EQ(started->upkeep->thumbnail_bytes.load(), -1);
  EXPECT_EQ(cleanup_status(*started->upkeep), CleanupKind::Idle);
  EXPECT_FALSE(started->upkeep->write_gate->is_closed());
  stop_upkeep(*started->upkeep);
  started->worker.join();
}

TEST(IndexerTest, UpkeepFailsWithTheIndexsError) {
  morvel::testing::TempDir dir;
  auto [out, out_rx] = make_channel<proto::OutgoingLine>();
  auto [wake, wake_rx] = make_channel<IndexerWake>();
  std::filesystem::create_directories(dir.path() / "index.db");  // a folder where the index should be
  auto started = start_upkeep(dir.path() / "index.db", dir.path(), std::make_shared<IndexControl>(), out, wake);
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().text().empty());
}

}  // namespace
}  // namespace morvel::agent
