/*
 * Tests the library helpers against their stated rules: when compact_offer makes an offer and what
 * it holds, how free_disk_bytes reads MORVEL_FREE_DISK, and the thumbnail cap. The cap is followed
 * from set_thumbnail_cap through the housekeeping budget clock, the trim and measure in
 * run_housekeeping and the "library" event, to the cap read back by start_upkeep. The Cap tests
 * plug a fresh channel into state.jobs so that rx shows exactly what was queued.
 */
#include "agent/upkeep/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/testing/log_capture.h"
#include "agent/upkeep/housekeeping.h"
#include "agent/upkeep/testing/job_fixture.h"
#include "agent/upkeep/worker.h"
#include "core/testing/scoped_env.h"
#include "db/settings.h"
#include "scan/thumbs.h"

namespace morvel::agent {
namespace {

using proto::Json;
using testing::events_named;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::minutes;

TEST(SpaceReport, CompactingIsOfferedFromAHundredMillionBytesAndATenthOfTheFile) {
  struct Case {
    int64_t free_pages;
    db::AutoVacuum mode;
    bool offered;
  };
  // Pages of 1000 bytes in a file of 2,000,000,000.
  for (const Case& c : std::vector<Case>{{150000, db::AutoVacuum::None, false},
                                         {250000, db::AutoVacuum::None, true},
                                         {200000, db::AutoVacuum::Full, true},
                                         {250000, db::AutoVacuum::Incremental, false}}) {
    // Page size 1000 and 2,000,000 pages. Free pages of 150,000 are 150,000,000 bytes, above a
    // hundred million but below the tenth of 200,000,000, so no offer is made. 250,000 pages pass
    // both bounds. 200,000 pages are exactly a tenth and are offered. Incremental mode is never
    // offered.
    const db::SpaceStats s{1000, 2000000, c.free_pages, c.mode};
    const Json offer = compact_offer(s, 7);
    if (!c.offered) {
      EXPECT_TRUE(offer.is_null()) << c.free_pages;
      continue;
    }
    // needs is twice the live pages in bytes plus a 500,000,000 reserve; for 250,000 free pages
    // that is 2 × 1000 × 1,750,000 + 500,000,000 = 4,000,000,000.
    EXPECT_EQ(offer, (Json{{"available", 7},
                           {"frees", c.free_pages * 1000},
                           {"needs", 2 * 1000 * (2000000 - c.free_pages) + 500000000}}));
  }
  // A small file: a tenth is not enough below a hundred million bytes.
  EXPECT_TRUE(compact_offer(db::SpaceStats{1000, 1000, 900, db::AutoVacuum::None}, 7).is_null());
  // 100,000 free pages of 1000 bytes are 100,000,000 bytes and half the file, so an offer is made;
  // an unmeasurable disk only nulls its "available".
  EXPECT_TRUE(compact_offer(db::SpaceStats{1000, 200000, 100000, db::AutoVacuum::None}, std::nullopt)["available"]
                  .is_null());
}

TEST(FreeDisk, TheForcedFigureIsTrimmedAndAnythingElseMeansUnmeasurable) {
  morvel::testing::TempDir dir;
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  for (const Case& c : std::vector<Case>{{" 123 ", 123}, {"\t+5\n", 5}, {"12a", std::nullopt},
                                         {"", std::nullopt}, {"-1", std::nullopt}}) {
    // The forced value lasts for one loop pass only; with it set, the volume's own report is never
    // asked.
    morvel::testing::ScopedEnv forced("MORVEL_FREE_DISK", c.text);
    EXPECT_EQ(free_disk_bytes(dir.path()), c.bytes) << '"' << c.text << '"';
    // Not even a folder that does not exist is asked about.
    EXPECT_EQ(free_disk_bytes(dir.path() / "missing"), c.bytes) << '"' << c.text << '"';
  }
}

class Cap : public testing::UpkeepJobTest {
 protected:
  // Writes a 360-wide thumbnail whose 32-byte content is n repeated, backdated by `age`, so that n
  // also sets its place in the trim's oldest-first order.
  void file(int n, uint64_t bytes, minutes age) {
    const fs::path p = scan::thumbnail_path(cache(), std::vector<uint8_t>(32, static_cast<uint8_t>(n)), 360);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
};

TEST_F(Cap, SettingTheCapHoldsTheIndexersHousekeepingOffForTenMinutes) {
  auto [tx, rx] = make_channel<UpkeepJob>();
  state.jobs = tx;
  ASSERT_TRUE(set_thumbnail_cap(state, conn, 100000000));
  EXPECT_EQ(rx.try_recv(), UpkeepJob::housekeeping());
  const auto now = Clock::now();
  // The clock was set when the cap was stored, so five minutes later housekeeping is still held
  // off and nothing is queued.
  EXPECT_FALSE(queue_housekeeping_if_due(state, now + minutes(5)));
  EXPECT_FALSE(rx.try_recv());
  // At ten minutes the hold ends, and queueing resets the clock to that moment.
  EXPECT_TRUE(queue_housekeeping_if_due(state, now + minutes(10)));
  EXPECT_EQ(rx.try_recv(), UpkeepJob::housekeeping());
  EXPECT_FALSE(queue_housekeeping_if_due(state, now + minutes(15))) << "the clock moved to the last queueing";
  EXPECT_FALSE(queue_housekeeping_if_due(state, now - minutes(1))) << "a clock in the future holds";

  Upkeep fresh;
  auto [tx2, rx2] = make_channel<UpkeepJob>();
  fresh.jobs = tx2;
  // An Upkeep that has never queued housekeeping has no clock to wait on.
  EXPECT_TRUE(queue_housekeeping_if_due(fresh, now)) << "never queued: due at once";
}

TEST_F(Cap, AFailedWriteLeavesCapClockAndQueueAlone) {
  auto [tx, rx] = make_channel<UpkeepJob>();
  state.jobs = tx;
  // The trigger makes every insert into setting abort, so the cap's write fails the way a full
  // disk would.
  ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER full BEFORE INSERT ON setting BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
  EXPECT_FALSE(set_thumbnail_cap(state, conn, 100000000));
  EXPECT_EQ(state.thumbnail_cap.load(), 0u);
  EXPECT_FALSE(rx.try_recv());
  // The clock was never set, so housekeeping is due at once.
  EXPECT_TRUE(queue_housekeeping_if_due(state, Clock::now()));
}

TEST_F(Cap, HousekeepingTrimsToTheCapThenMeasuresAndPublishes) {
  testing::LogCapture logs("morvel_agent::upkeep");
  publish_library_state(conn, sent, state);
  // Before any measurement, thumbnailBytes is null rather than zero.
  EXPECT_TRUE(events_named(out, "library").at(0)["thumbnailBytes"].is_null()) << "not measured yet";

  // Five files of 1000 bytes, 50 down to 46 minutes old. A cap of 3000 frees 2000, leaving 3000 as
  // the measured size.
  for (int i = 0; i < 5; ++i) file(i, 1000, minutes(50 - i));  // 0 is the oldest
  state.thumbnail_cap = 3000;
  run_housekeeping(job());
  auto trimmed = logs.with_message("thumbnail cache trimmed to its cap");
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_EQ(trimmed[0].field("freed"), "2000");
  EXPECT_EQ(trimmed[0].field("cap"), "3000");
  EXPECT_EQ(events_named(out, "library"), (std::vector<Json>{{{"thumbnailBytes", 3000}, {"thumbnailCap", 3000}}}));

  // No cap: only measured.
  state.thumbnail_cap = 0;
  file(9, 500, minutes(1));
  // With no cap nothing is trimmed: 3000 + 500 = 3500 is only measured, and no second trim line is
  // logged.
  run_housekeeping(job());
  EXPECT_EQ(state.thumbnail_bytes.load(), 3500);
  EXPECT_EQ(logs.with_message("thumbnail cache trimmed to its cap").size(), 1u);
}

TEST_F(Cap, TheStoredCapIsReadAtStart) {
  // A stored text that does not read as an unsigned decimal ("abc", "-5") starts with no cap (0);
  // a leading "+" is accepted.
  for (const auto& [text, cap] : std::vector<std::pair<std::string, uint64_t>>{
           {"abc", 0}, {"+200000000", 200000000}, {"100000000", 100000000}, {"-5", 0}}) {
    ASSERT_TRUE(db::set_setting(conn, db::kThumbnailsCap, text));
    auto [otx, orx] = make_channel<proto::OutgoingLine>();
    auto [wtx, wrx] = make_channel<IndexerWake>();
    auto control_ = std::make_shared<IndexControl>();
    auto started = start_upkeep(index(), cache(), control_, otx, wtx);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->upkeep->thumbnail_cap.load(), cap) << text;
    // Each pass stops its upkeep in order: stop flag, stop_upkeep, then the worker is joined
    // before the next pass starts one again.
    control_->set_stop();
    stop_upkeep(*started->upkeep);
    started->worker.join();
  }
}

}  // namespace
}  // namespace morvel::agent
