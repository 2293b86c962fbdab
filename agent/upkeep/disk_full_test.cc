// A disk that fills up under each writer of upkeep: every one gives a clear
// error naming the full disk and leaves the index whole, its last committed
// state kept for the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/testing/log_capture.h"
#include "agent/upkeep/folder_removal.h"
#include "agent/upkeep/freeing.h"
#include "agent/upkeep/library.h"
#include "agent/upkeep/pictures.h"
#include "agent/upkeep/testing/job_fixture.h"
#include "agent/upkeep/worker.h"
#include "core/testing/scoped_env.h"
#include "db/folders.h"
#include "db/settings.h"
#include "db/testing/full_disk_vfs.h"

namespace morvel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::events_named;

// Fixture for upkeep writers on a disk that fills up: the tests set a write budget of 0 to make
// the next index write fail with SQLite's full-disk error, and set it back to none to lift the
// limit.
class DiskFull : public testing::UpkeepJobTest {
 protected:
  // The full-disk layer is installed and the limit lifted before the base fixture's setup, so
  // whatever that setup writes goes through the layer without failing.
  void SetUp() override {
    db::testing::install_full_disk_vfs();
    db::testing::set_write_budget(std::nullopt);
    UpkeepJobTest::SetUp();
  }
  // Lifting the limit here keeps a test that failed midway from leaving later tests unable to
  // write.
  void TearDown() override { db::testing::set_write_budget(std::nullopt); }

  // The limit is lifted first so the integrity check runs unhindered. No open transaction means
  // the failed writer rolled its work back rather than leaving it pending.
  void expect_whole() {
    db::testing::set_write_budget(std::nullopt);
    EXPECT_EQ(conn.query_text("PRAGMA quick_check").value(), "ok");
    EXPECT_FALSE(conn.in_transaction());
  }
  // Both texts are needed: the SQLite message, and the sentence that names the disk by the index's
  // folder, which in these tests is the fixture's directory.
  void expect_names_the_full_disk(const std::string& error) {
    EXPECT_THAT(error, HasSubstr("database or disk is full"));
    EXPECT_THAT(error, HasSubstr("the disk holding " + dir.path().string() + " is full"));
  }
  // One recursive insert adds n photos with distinct paths '/p/<folder>/<i>'. The result is
  // nonzero when the statement ran.
  int64_t add_photos(int64_t folder, int n) {
    return conn
        .execute("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?2) "
                 "INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at) "
                 "SELECT ?1, '/p/' || ?1 || '/' || i, 'x.jpg', 'jpg', 1, 0, 0 FROM k",
                 std::vector<db::SqlValue>{folder, int64_t{n}})
        .has_value();
  }
};

// With 3000 free pages, one step frees 1000 and records "3000 1000". The step that then fails
// leaves that record and 2000 free pages, so the next start resumes at 1000.
TEST_F(DiskFull, AFreeingStepRollsBackAndTheRecordedPlaceStays) {
  agent::testing::LogCapture logs("morvel_agent::upkeep");
  testing::make_free_pages(conn, 3000);
  job().freeing = begin_freeing(job(), "folder removed");
  ASSERT_TRUE(job().freeing);
  freeing_step(job());
  ASSERT_EQ(setting(db::kIndexCleanup), "3000 1000");

  db::testing::set_write_budget(0);
  freeing_step(job());
  EXPECT_FALSE(job().freeing) << "the run ends until the next start";
  auto stopped = logs.with_message("freeing up space stopped until the next start");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, LogLevel::Warn);
  expect_names_the_full_disk(stopped[0].field("error"));
  EXPECT_EQ(events_named(out, "cleanup").back(), (proto::Json{{"state", "idle"}}));

  expect_whole();
  EXPECT_EQ(setting(db::kIndexCleanup), "3000 1000");
  EXPECT_EQ(db::pragma_integer(conn, "freelist_count").value(), 2000);
  resume_or_start_freeing(job());  // the next start
  ASSERT_TRUE(job().freeing);
  EXPECT_EQ(job().freeing->freed_pages, 1000u);
}

// A run that cannot write its record at the start fails before freeing anything, so no record is
// left behind.
TEST_F(DiskFull, ARunThatCannotRecordItselfDoesNotStart) {
  agent::testing::LogCapture logs("morvel_agent::upkeep");
  testing::make_free_pages(conn, 300);
  db::testing::set_write_budget(0);
  EXPECT_FALSE(begin_freeing(job(), "at start"));
  auto failed = logs.with_message("freeing up space did not start");
  ASSERT_EQ(failed.size(), 1u);
  expect_names_the_full_disk(failed[0].field("error"));
  expect_whole();
  EXPECT_EQ(setting(db::kIndexCleanup), std::nullopt);
}

// 2500 photos need three batches of up to 1000. The first batch fails and rolls back, so every
// photo stays, and the folder stays both marked removed and hidden.
TEST_F(DiskFull, ARemovalBatchRollsBackAndTheFolderStaysHiddenAndMarked) {
  agent::testing::LogCapture logs("morvel_agent::upkeep");
  const int64_t id = db::add_folder(conn, "/photos").value();
  ASSERT_TRUE(add_photos(id, 2500));
  ASSERT_TRUE(db::remove_folder(conn, id).value());
  state.hidden_folders.insert(id);

  db::testing::set_write_budget(0);
  EXPECT_EQ(remove_folder_from_index(job(), id), RemovalEnd::Stopped);
  auto stopped = logs.with_message("removing a folder stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, LogLevel::Error);
  expect_names_the_full_disk(stopped[0].field("error"));
  expect_whole();
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 2500);
  EXPECT_EQ(count("SELECT count(*) FROM folder WHERE removed_at IS NOT NULL"), 1);
  EXPECT_THAT(hidden_folder_ids(state), ElementsAre(id));

  // expect_whole above lifted the limit, so this second call has room and deletes every batch.
  EXPECT_EQ(remove_folder_from_index(job(), id), RemovalEnd::Removed) << "room again: it finishes";
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 0);
}

// The photos have hashes but no picture hashes recorded, so the run has work. Its first batch
// cannot be stored, so the "hashed through" setting is never written.
TEST_F(DiskFull, APictureBatchThatCannotBeStoredEndsTheRunWithItsPlaceKept) {
  agent::testing::LogCapture logs("morvel_agent::upkeep");
  const int64_t id = db::add_folder(conn, "/photos").value();
  ASSERT_TRUE(add_photos(id, 3));
  // Read before picture hashes were kept, their thumbnails since trimmed.
  ASSERT_TRUE(conn.exec("UPDATE photo SET hash = randomblob(32), indexed_at = 1"));

  begin_pictures(job());
  db::testing::set_write_budget(0);
  tend_pictures(job(), PictureRun::Clock::now());
  EXPECT_FALSE(job().pictures) << "the run ends until the next start";
  auto stopped = logs.with_message("taking picture hashes from thumbnails stopped until the next start");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, LogLevel::Warn);
  expect_names_the_full_disk(stopped[0].field("error"));
  expect_whole();
  EXPECT_EQ(setting(db::kPicturesHashedThrough), std::nullopt);

  begin_pictures(job());  // the next start, with room
  tend_pictures(job(), PictureRun::Clock::now());
  EXPECT_FALSE(job().pictures);
  EXPECT_EQ(setting(db::kPicturesHashedThrough), std::to_string(count("SELECT max(id) FROM photo")));
}

// Runs the real housekeeping thread, so the test also covers how compacting ends: the gate
// reopens, the hold flag clears and the state reads Failed.
TEST_F(DiskFull, CompactingFailsWithTheGateOpenAndEveryRowThere) {
  morvel::testing::ScopedEnv disk("MORVEL_FREE_DISK", "100000000000000");
  agent::testing::LogCapture logs("morvel_agent::upkeep");
  // VACUUM's copy goes to a temporary file, so the temporary directory is put in the test folder.
  ASSERT_TRUE(db::set_temp_directory(dir.path()));
  // Turning auto-vacuum off gives compacting its job of making the index incremental. Deleting
  // every even id then leaves 1500 photos and free pages.
  ASSERT_TRUE(conn.exec("PRAGMA auto_vacuum = NONE; VACUUM"));
  const int64_t id = db::add_folder(conn, "/photos").value();
  ASSERT_TRUE(add_photos(id, 3000));
  ASSERT_TRUE(conn.exec("DELETE FROM photo WHERE id % 2 = 0"));

  auto [otx, orx] = make_channel<proto::OutgoingLine>();
  auto [wtx, wrx] = make_channel<IndexerWake>();
  auto control_ = std::make_shared<IndexControl>();
  auto started = start_upkeep(index(), cache(), control_, otx, wtx);
  ASSERT_TRUE(started) << started.error().text();
  // Housekeeping at start writes nothing to the index; wait for it to pass.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // thumbnail_bytes stays -1 until housekeeping has measured the cache. The limit is set only
  // after that, so that start-up pass is not what fails.
  while (started->upkeep->thumbnail_bytes.load() < 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  db::testing::set_write_budget(0);
  // The request closes the write gate. The polling below waits for the compact job to reopen it,
  // within the same 20 s limit.
  ASSERT_TRUE(start_compacting(*started->upkeep, 0));
  while (started->upkeep->write_gate->is_closed() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(started->upkeep->write_gate->is_closed()) << "the gate reopens";
  EXPECT_EQ(control_->hold.load(), 0);
  EXPECT_EQ(cleanup_detail(*started->upkeep).state, CleanupStatus::State::Failed);
  auto failed = logs.with_message("compacting failed, the library is as it was");
  ASSERT_EQ(failed.size(), 1u);
  expect_names_the_full_disk(failed[0].field("error"));
  // The stop flag and the closed queue together end the housekeeping thread before it is joined.
  control_->set_stop();
  stop_upkeep(*started->upkeep);
  started->worker.join();

  expect_whole();
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 1500);
  // VACUUM did not complete, so the index still has auto-vacuum off.
  EXPECT_EQ(db::space_stats(conn)->auto_vacuum, db::AutoVacuum::None);
}

}  // namespace
}  // namespace morvel::agent
