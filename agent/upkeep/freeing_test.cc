/*
 * Tests the freeing run on an index connection from the UpkeepJobTest fixture. make_free_pages
 * creates free pages, and the recorded setting is written directly to stand for a run cut short.
 * The tests check the run's page counts, the recorded "total freed" text, the log events and the
 * "cleanup" events sent to out. The last test checks the pause and step-size arithmetic of
 * step_due, step_pages and next_look without any index.
 */
#include "agent/upkeep/freeing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "agent/upkeep/testing/job_fixture.h"
#include "db/settings.h"

namespace morvel::agent {
namespace {

using testing::events_named;
using testing::make_free_pages;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class Freeing : public testing::UpkeepJobTest {
 protected:
  // Read straight from SQLite, so the expectations do not rely on the run's own counts.
  int64_t free_pages() { return db::pragma_integer(conn, "freelist_count").value(); }
  uint64_t page_size() { return static_cast<uint64_t>(db::pragma_integer(conn, "page_size").value()); }
};

// Recorded 500 total and 200 freed with 400 pages free: the total becomes max(500, 400 + 200) =
// 600, and the rewritten record and the single "cleanup" event both carry it.
TEST_F(Freeing, AnInterruptedRunResumesWithItsTotalRaisedByWhatBecameFree) {
  agent::testing::LogCapture logs("morvel_agent::upkeep");
  make_free_pages(conn, 400);
  ASSERT_TRUE(db::set_setting(conn, db::kIndexCleanup, "500 200"));
  resume_or_start_freeing(job());
  ASSERT_TRUE(job().freeing);
  EXPECT_EQ(job().freeing->total_pages, 600u);
  EXPECT_EQ(job().freeing->freed_pages, 200u);
  EXPECT_EQ(setting(db::kIndexCleanup), "600 200");
  auto started = logs.with_message("freeing up space in the index");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("why"), "interrupted");
  EXPECT_EQ(started[0].field("total_bytes"), std::to_string(600 * page_size()));
  auto cleanup = events_named(out, "cleanup");
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0], (proto::Json{{"paused", false},
                                     {"reclaimed", 200 * page_size()},
                                     {"state", "freeing"},
                                     {"total", 600 * page_size()}}));
}

// With no free page, the recorded "500 200" is deleted and no run starts.
TEST_F(Freeing, ARecordedRunWithNothingFreeIsForgotten) {
  ASSERT_EQ(free_pages(), 0);
  ASSERT_TRUE(db::set_setting(conn, db::kIndexCleanup, "500 200"));
  resume_or_start_freeing(job());
  EXPECT_FALSE(job().freeing);
  EXPECT_EQ(setting(db::kIndexCleanup), std::nullopt);
}

TEST_F(Freeing, AtStartOnlyAnIncrementalIndexWithEnoughFreeSpaceStartsARun) {
  // One page more than 16,000,000 bytes' worth, so the free bytes reach the threshold.
  make_free_pages(conn, 16000000 / page_size() + 1);
  resume_or_start_freeing(job());
  ASSERT_TRUE(job().freeing);
  EXPECT_EQ(setting(db::kIndexCleanup), std::to_string(job().freeing->total_pages) + " 0");

  // Just under the threshold: nothing.
  job().freeing.reset();
  // With no count, incremental_vacuum empties the whole free list; deleting the record keeps the
  // second call from resuming.
  ASSERT_TRUE(conn.exec("PRAGMA incremental_vacuum"));
  ASSERT_TRUE(db::delete_setting(conn, db::kIndexCleanup));
  // Integer division rounds down, so these pages come to less than 16,000,000 bytes.
  make_free_pages(conn, (16000000 - 1) / page_size());
  resume_or_start_freeing(job());
  EXPECT_FALSE(job().freeing);
  EXPECT_EQ(setting(db::kIndexCleanup), std::nullopt);
}

TEST_F(Freeing, AnIndexThatIsNotIncrementalNeverStartsARun) {
  // VACUUM rebuilds the file so the mode NONE takes effect; the dropped 20 MB blob then leaves
  // more than the threshold free.
  ASSERT_TRUE(conn.exec("PRAGMA auto_vacuum = NONE; VACUUM"));
  ASSERT_TRUE(conn.exec("CREATE TABLE junk (b BLOB); INSERT INTO junk VALUES (zeroblob(20000000)); DROP TABLE junk"));
  ASSERT_GT(free_pages() * static_cast<int64_t>(page_size()), 16000000);
  for (const char* why : {"at start", "folder removed"}) EXPECT_FALSE(begin_freeing(job(), why)) << why;
  ASSERT_TRUE(db::set_setting(conn, db::kIndexCleanup, "10 0"));
  resume_or_start_freeing(job());
  EXPECT_FALSE(job().freeing);
  EXPECT_EQ(setting(db::kIndexCleanup), std::nullopt);
}

// Of 2500 free pages, busy and yield each take 100 and full takes 1000, leaving 1300. The total
// stays 2500 with 1200 freed. Ten seconds on is past any 5 s pause, so only the paused flag holds
// the step back; after resuming, one 1000-page step leaves 300.
TEST_F(Freeing, StepsAreSmallWhileTheUserIsBusyAndPausedRunsTakeNone) {
  agent::testing::LogCapture logs("morvel_agent::upkeep");
  make_free_pages(conn, 2500);
  job().freeing = begin_freeing(job(), "folder removed");
  ASSERT_TRUE(job().freeing);

  control.busy = 1;
  freeing_step(job());
  EXPECT_EQ(free_pages(), 2400);
  control.busy = 0;
  control.pace = static_cast<uint8_t>(Pace::Yield);
  freeing_step(job());
  EXPECT_EQ(free_pages(), 2300);
  control.pace = static_cast<uint8_t>(Pace::Full);
  freeing_step(job());
  EXPECT_EQ(free_pages(), 1300);
  EXPECT_EQ(setting(db::kIndexCleanup), "2500 1200");

  control.set_paused(true);
  tend_freeing(job(), Clock::now() + seconds(10));
  EXPECT_EQ(free_pages(), 1300);
  EXPECT_EQ(logs.with_message("freeing up space paused").size(), 1u);
  EXPECT_EQ(events_named(out, "cleanup").back()["paused"], true);
  control.set_paused(false);
  tend_freeing(job(), Clock::now() + seconds(10));
  EXPECT_EQ(logs.with_message("freeing up space resumed").size(), 1u);
  EXPECT_EQ(free_pages(), 300);
}

// Recorded "1600 100" with 1500 free keeps the total at 1600. The first step frees 1000, making
// "1600 1100", and the second frees the last 500 and ends the run. The run freed 1500 pages
// itself, 1600 counting the recorded 100, in 2 steps.
TEST_F(Freeing, TheLastStepForgetsTheRunAndReportsItFreed) {
  agent::testing::LogCapture logs("morvel_agent::upkeep");
  make_free_pages(conn, 1500);
  ASSERT_TRUE(db::set_setting(conn, db::kIndexCleanup, "1600 100"));
  resume_or_start_freeing(job());
  ASSERT_TRUE(job().freeing);
  freeing_step(job());
  EXPECT_EQ(setting(db::kIndexCleanup), "1600 1100");
  freeing_step(job());
  EXPECT_FALSE(job().freeing);
  EXPECT_EQ(free_pages(), 0);
  EXPECT_EQ(setting(db::kIndexCleanup), std::nullopt);
  auto done = logs.with_message("space freed in the index");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("freed_bytes"), std::to_string(1600 * page_size()));
  EXPECT_EQ(done[0].field("this_run_bytes"), std::to_string(1500 * page_size()));
  EXPECT_EQ(done[0].field("steps"), "2");
  EXPECT_EQ(events_named(out, "cleanup").back(),
            (proto::Json{{"compacted", false}, {"freed", 1600 * page_size()}, {"state", "freed"}}));
}

// 300 free pages go in one full step, which ends that run. A second run frees 1000 of 3000, then a
// dropped 4 MB blob adds free pages. The total becomes the pages free now plus the 1000 already
// freed.
TEST_F(Freeing, AddingSpaceRaisesTheTotalOfTheRunInProgress) {
  make_free_pages(conn, 300);
  job().freeing = begin_freeing(job(), "folder removed");
  ASSERT_TRUE(job().freeing);
  freeing_step(job());
  ASSERT_FALSE(job().freeing);  // all 300 in one step
  make_free_pages(conn, 3000);
  job().freeing = begin_freeing(job(), "folder removed");
  freeing_step(job());
  ASSERT_EQ(job().freeing->freed_pages, 1000u);
  ASSERT_TRUE(conn.exec("CREATE TABLE more (b BLOB); INSERT INTO more VALUES (zeroblob(4000000)); DROP TABLE more"));
  const uint64_t now_free = static_cast<uint64_t>(free_pages());
  add_to_freeing(job());
  EXPECT_EQ(job().freeing->total_pages, now_free + 1000);
  EXPECT_EQ(setting(db::kIndexCleanup), std::to_string(now_free + 1000) + " 1000");
}

TEST(FreeingPace, PauseAfterAStepFollowsThePaceAndNeverPassesFiveSeconds) {
  struct Case {
    Pace pace;
    bool busy;
    Clock::duration took;
    Clock::duration pause;
    uint64_t pages;
  };
  // Pause is took × factor, capped at 5 s: full 0, gentle 1, yield or busy 3. Gentle at 7 s and
  // yield at 2 s (6 s) both hit the cap; 40 ms gentle stays 40 ms.
  const std::vector<Case> cases = {
      {Pace::Full, false, seconds(1), seconds(0), 1000},      {Pace::Gentle, false, seconds(1), seconds(1), 1000},
      {Pace::Yield, false, seconds(1), seconds(3), 100},      {Pace::Full, true, seconds(1), seconds(3), 100},
      {Pace::Gentle, false, seconds(7), seconds(5), 1000},    {Pace::Yield, false, seconds(2), seconds(5), 100},
      {Pace::Gentle, false, milliseconds(40), milliseconds(40), 1000},
  };
  const auto last = Clock::now();
  for (const Case& c : cases) {
    IndexControl control;
    control.pace = static_cast<uint8_t>(c.pace);
    control.busy = c.busy ? 1 : 0;
    FreeingRun run;
    run.last_step = last;
    run.last_step_took = c.took;
    EXPECT_EQ(step_due(run, control) - last, c.pause) << pace_name(c.pace) << (c.busy ? " busy" : "");
    EXPECT_EQ(step_pages(control), c.pages) << pace_name(c.pace);
    // The worker looks again within 100 ms whatever the pause.
    EXPECT_LE(next_look(run, control, last), last + milliseconds(100));
  }
}

}  // namespace
}  // namespace morvel::agent
