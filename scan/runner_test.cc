/*
 * Tests the pass runner and the indexing pool. It checks the pace arithmetic and batch sizing
 * against IndexControl flags, and times the sleeping and holding helpers on real threads. It runs
 * run_pass over a fixture whose photos 1..n have no analysis yet: the analysis returns the photo's
 * id, failing for ids in `failing`, and the write stamps indexed_at, so stored photos drop out of
 * kSelection. The pool tests cover worker names and priority, exceptions, and falling back to the
 * calling thread.
 */
#include "scan/runner.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "agent/testing/log_capture.h"
#include "db/index_fixture.h"
#include "platform/priority.h"
#include "platform/testing/thread_stat.h"

namespace morvel::scan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Skips indexed photos and photos with an 'index' scan_error row, so a photo that was stored or
// recorded as failed is never selected again; ?1 is the batch size.
constexpr std::string_view kSelection =
    "SELECT p.id, p.path, p.size_bytes, p.mtime_ns, p.hash FROM photo p "
    "LEFT JOIN scan_error e ON e.photo_id = p.id AND e.pass = 'index' "
    "WHERE p.indexed_at IS NULL AND e.photo_id IS NULL ORDER BY p.id LIMIT ?1";

void set_pace(IndexControl& control, Pace pace) { control.pace.store(static_cast<uint8_t>(pace)); }

TEST(RunnerPaceTest, PauseIsTheBatchTimeByThePacesMultiplierCappedAtFiveSeconds) {
  struct Case {
    Pace pace;
    bool busy;
    std::chrono::nanoseconds work;
    std::chrono::nanoseconds pause;
  };
  // Traced through pause_length: gentle multiplies by 1, so 10s is capped at 5s. Yield 2s reaches
  // 5s/3 ≈ 1.67s, so it gives 5s. Busy 1200ms is below 1.67s, so it gives 3 × 1200 = 3600ms.
  // Negative work gives no pause.
  const Case cases[] = {
      {Pace::Gentle, false, 10s, 5s},    {Pace::Gentle, false, 2s, 2s},  {Pace::Yield, false, 100ms, 300ms},
      {Pace::Yield, false, 2s, 5s},      {Pace::Full, false, 2s, 0s},    {Pace::Full, true, 2s, 5s},
      {Pace::Full, true, 1200ms, 3600ms}, {Pace::Gentle, false, -1s, 0s},
  };
  for (const Case& c : cases) {
    IndexControl control;
    set_pace(control, c.pace);
    control.busy = c.busy;
    EXPECT_EQ(pause_length(control, c.work), c.pause)
        << pace_name(c.pace) << (c.busy ? " busy " : " ") << c.work.count();
  }
}

TEST(RunnerPaceTest, BatchesAreSmallWhileYieldingOrBusy) {
  const std::tuple<Pace, bool, size_t> cases[] = {
      {Pace::Full, false, 64}, {Pace::Gentle, false, 64}, {Pace::Yield, false, 8}, {Pace::Full, true, 8}};
  // Busy wins over full pace, which is why the last case gives the small batch.
  for (auto [pace, busy, size] : cases) {
    IndexControl control;
    set_pace(control, pace);
    control.busy = busy;
    EXPECT_EQ(batch_size(control), size) << pace_name(pace) << busy;
  }
}

TEST(RunnerPaceTest, APauseIsSleptAndEndsAtTheNextNapWhenThePaceTurnsFull) {
  IndexControl control;
  set_pace(control, Pace::Yield);
  auto start = Clock::now();
  // Yield with 100ms of work is a 300ms pause.
  pace_pause(control, 100ms);
  EXPECT_GE(Clock::now() - start, 300ms);

  set_pace(control, Pace::Gentle);
  start = Clock::now();
  std::thread switcher([&] {
    std::this_thread::sleep_for(150ms);
    set_pace(control, Pace::Full);
  });
  // The 5s target is worked out again after each nap of at most 100ms. Once the switcher sets full
  // pace about 150ms in, the target drops to zero and the pause ends.
  pace_pause(control, 5s);  // five seconds unless the switch ends it
  switcher.join();
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(RunnerPaceTest, WaitWhileHeldIsTrueWhenHoldClearsAndFalseOnStop) {
  IndexControl control;
  // Hold was never set, so this returns true at once.
  EXPECT_TRUE(wait_while_held(control));
  control.hold = 1;
  auto cleared = std::async(std::launch::async, [&] { return wait_while_held(control); });
  std::this_thread::sleep_for(150ms);
  // A zero-length wait that times out shows the call is still blocked.
  EXPECT_EQ(cleared.wait_for(0s), std::future_status::timeout) << "waits while held";
  control.hold = 0;
  EXPECT_TRUE(cleared.get());

  control.hold = 1;
  auto stopped = std::async(std::launch::async, [&] { return wait_while_held(control); });
  // Stop ends the held wait with false.
  control.set_stop();
  EXPECT_FALSE(stopped.get());
}

// The loop over a small library: photos 1..n with no analysis done.
class RunPassTest : public db::IndexFixture {
 protected:
  void add_photos(int n) {
    for (int id = 1; id <= n; ++id) add_photo(id);
  }

  // Analysis gives the photo's id back; writes stamp indexed_at.
  PassWork<int64_t> work() {
    PassWork<int64_t> w;
    w.pass = Pass::Index;
    w.selection = kSelection;
    // Counts every call, so a test can tell whether a photo was tried again. A failing id gives
    // the chain "reading {path}: disk on fire".
    w.analyse = [this](const PendingPhoto& p) -> Result<int64_t> {
      ++analysed;
      if (failing.contains(p.id)) return fail_with(Error("disk on fire"), "reading " + p.path);
      return p.id;
    };
    w.write = [](db::Connection& c, const PendingPhoto&, const int64_t& id) {
      return c.execute("UPDATE photo SET indexed_at = 1 WHERE id = ?1", std::vector<db::SqlValue>{id});
    };
    return w;
  }

  // Counts the transactions the connection begins.
  void count_begins() {
    // Counts statements whose SQL starts with BEGIN, which shows how many batch transactions were
    // opened.
    sqlite3_trace_v2(
        conn.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (sql && std::string_view(sql).starts_with("BEGIN")) ++*static_cast<std::atomic<int>*>(ctx);
          return 0;
        },
        &begins);
  }

  IndexControl control;
  std::atomic<int> analysed{0};
  std::atomic<int> begins{0};
  std::set<int64_t> failing;
};

TEST_F(RunPassTest, StoresEveryPhotoInBatchesAndAnEmptySelectionOpensNoTransaction) {
  count_begins();
  // With nothing to select, run_pass_batches returns before beginning any transaction.
  auto empty = run_pass(conn, control, work());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, PassReport{});
  EXPECT_EQ(begins.load(), 0);

  add_photos(70);
  // The third selection comes back empty and returns without a transaction, so only the two
  // batches begin one.
  auto report = run_pass(conn, control, work());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{70, 0}));
  EXPECT_EQ(begins.load(), 2) << "64 then 6";
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at IS NULL"), 0);
}

TEST_F(RunPassTest, AFailedPhotoIsRecordedWithItsChainAndNotSelectedAgain) {
  add_photos(5);
  failing = {3};
  agent::testing::LogCapture log("morvel_scan::runner");
  auto report = run_pass(conn, control, work());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{4, 1}));
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at IS NOT NULL"), 4);
  EXPECT_EQ(*conn.query_text("SELECT message FROM scan_error WHERE photo_id = 3 AND pass = 'index'"),
            "reading /f/p3.jpg: disk on fire");
  EXPECT_EQ(count("SELECT attempts FROM scan_error WHERE photo_id = 3"), 1);
  auto warned = log.with_message("pass failed on photo");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].field("pass"), "index");
  EXPECT_EQ(warned[0].field("photo"), "3");

  analysed = 0;
  // Photos 1, 2, 4 and 5 are indexed and photo 3 has its 'index' error row, so nothing is selected
  // and nothing is analysed.
  EXPECT_EQ(*run_pass(conn, control, work()), PassReport{});
  EXPECT_EQ(analysed.load(), 0) << "the failed photo is left alone";

  // The upsert keeps one row per photo and pass, raising attempts to 2 and replacing the message.
  ASSERT_TRUE(record_scan_failure(conn, Pass::Index, 3, Error("again")));
  EXPECT_EQ(count("SELECT attempts FROM scan_error WHERE photo_id = 3"), 2);
  EXPECT_EQ(*conn.query_text("SELECT message FROM scan_error WHERE photo_id = 3"), "again");
}

TEST_F(RunPassTest, AnAnalysisThatThrowsFailsThatPhotoAlone) {
  // On the pool's workers and on the pass's own thread alike.
  for (bool on_pool : {true, false}) {
    exec("DELETE FROM scan_error; DELETE FROM photo");
    add_photos(5);
    auto w = work();
    auto analyse = w.analyse;
    w.analyse = [&](const PendingPhoto& p) -> Result<int64_t> {
      if (p.id == 2) throw std::bad_alloc();
      if (p.id == 4) throw std::length_error("vector::_M_default_append");
      return analyse(p);
    };
    // A null pool makes analyse_each run the work on the pass's own thread.
    if (!on_pool) w.pool = [] { return nullptr; };
    auto report = run_pass(conn, control, w);
    ASSERT_TRUE(report) << report.error().text();
    // bad_alloc becomes "out of memory" and the length_error keeps its own text; the other three
    // photos are stored either way.
    EXPECT_EQ(*report, (PassReport{3, 2})) << on_pool;
    EXPECT_EQ(*conn.query_text("SELECT message FROM scan_error WHERE photo_id = 2"),
              "analysing /f/p2.jpg: out of memory");
    EXPECT_EQ(*conn.query_text("SELECT message FROM scan_error WHERE photo_id = 4"),
              "analysing /f/p4.jpg: vector::_M_default_append");
  }
}

TEST_F(RunPassTest, AGoodResultClearsTheFailureOfItsOwnPassOnly) {
  add_photos(1);
  exec("INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES (1, 'text', 'x', 0)");
  exec("INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES (1, 'faces', 'x', 0)");
  // A stale row of the pass itself (the selection here would skip it, so
  // the photo is stored through a selection that does not).
  exec("INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES (1, 'index', 'x', 0)");
  auto w = work();
  // This selection ignores scan_error, so the stale 'index' row cannot hide the photo.
  w.selection = "SELECT id, path, size_bytes, mtime_ns, hash FROM photo WHERE indexed_at IS NULL LIMIT ?1";
  ASSERT_TRUE(run_pass(conn, control, w));
  // Only rows of the pass itself are cleared; the 'text' and 'faces' rows stay.
  EXPECT_EQ(count("SELECT count(*) FROM scan_error WHERE pass = 'index'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 2);
}

TEST_F(RunPassTest, APhotoDeletedWhileAnalysedIsNeitherWrittenNorRecorded) {
  add_photos(3);
  failing = {2};
  auto other = db::open_index_with_key(path(), nullptr);
  ASSERT_TRUE(other);
  auto w = work();
  auto analyse = w.analyse;
  // The whole batch is analysed before the write transaction begins, so both deletes are committed
  // before photo_exists checks each row.
  w.analyse = [&](const PendingPhoto& p) {
    if (p.id == 2 || p.id == 3) {
      EXPECT_TRUE(other->execute("DELETE FROM photo WHERE id = ?1", std::vector<db::SqlValue>{p.id}));
    }
    return analyse(p);
  };
  w.pool = [] { return nullptr; };  // one connection writing at a time
  auto report = run_pass(conn, control, w);
  ASSERT_TRUE(report) << report.error().text();
  // Photo 2 failed, but its row is gone, so no error row is written; photo 3 is skipped the same
  // way.
  EXPECT_EQ(*report, (PassReport{1, 0}));
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0);
}

// A photo whose file went from its path under the pass (moved or deleted)
// is left to the walk, which moves or retires its row: nothing is recorded,
// and the rest of the run passes it over. A failure of a file still there
// is recorded as ever.
TEST_F(RunPassTest, APhotoWhoseFileWentIsLeftToTheWalk) {
  add_photos(70);  // at /f/pN.jpg, which is nowhere
  // Only photo 5 now names a file that exists, so its failure counts as "there but failing" rather
  // than gone.
  exec("UPDATE photo SET path = '" + path().string() + "' WHERE id = 5");  // a file that is there
  failing = {2, 5, 69};
  auto w = work();
  w.leave_vanished_to_walk = true;
  auto report = run_pass(conn, control, w);
  ASSERT_TRUE(report) << report.error().text();
  // The first batch covers 1..64: photo 2 went, 5 failed and 62 were stored. The next selection
  // asks for 65, gets 2 and 65..70, and drops 2; 69 went and 5 were stored. The last one finds
  // only 2 and 69, both vanished, and ends.
  EXPECT_EQ(*report, (PassReport{67, 1}));
  EXPECT_EQ(analysed.load(), 70) << "each photo tried once";
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 1);
  EXPECT_EQ(count("SELECT photo_id FROM scan_error"), 5);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at IS NULL"), 3);

  // A batch's worth gone: files are being moved about under the pass, which
  // ends and lets the next cycle's walk go first.
  exec("UPDATE photo SET indexed_at = NULL, path = '/f/gone.jpg' || id; DELETE FROM scan_error");
  for (int64_t id = 1; id <= 70; ++id) failing.insert(id);
  analysed = 0;
  report = run_pass(conn, control, w);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (PassReport{0, 0}));
  // All 64 photos of the first batch went, which reaches kBatchSize, so the run ends after one
  // batch without recording anything.
  EXPECT_EQ(analysed.load(), 64);
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0);
}

TEST_F(RunPassTest, ADatabaseErrorHalfwayLeavesNothingOfTheBatch) {
  add_photos(5);
  // The write of photo 4 aborts, after photos 1 to 3 were written in the same transaction.
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF indexed_at ON photo WHEN NEW.id = 4 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto report = run_pass(conn, control, work());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "refused");
  // Those earlier writes are undone with the batch, and no transaction is left open.
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at IS NOT NULL"), 0);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(RunPassTest, PausedOrHeldNothingIsSelectedAndStopEndsThePassPromptly) {
  add_photos(3);
  for (auto flag : {&IndexControl::paused, &IndexControl::hold}) {
    IndexControl local;
    (local.*flag) = 1;
    auto w = work();
    // The pass loops in wait_to_go_on, so nothing is selected or analysed while the flag is set.
    auto running = std::async(std::launch::async, [&] { return run_pass(conn, local, w); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(analysed.load(), 0);
    const auto stopped_at = Clock::now();
    local.set_stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_LT(Clock::now() - stopped_at, 2s) << "stop is seen at the next nap";
    auto report = running.get();
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, PassReport{});
  }
  // Clearing pause lets the pass go on.
  control.paused = 1;
  auto w = work();
  auto running = std::async(std::launch::async, [&] { return run_pass(conn, control, w); });
  std::this_thread::sleep_for(150ms);
  control.paused = 0;
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(*running.get(), (PassReport{3, 0}));
}

TEST(IndexingPoolTest, WorkersAreNamedInTurnAndRunAtTheBackgroundPriority) {
  IndexingPool* pool = indexing_pool();
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(pool->workers(), default_worker_count());
  std::vector<std::atomic<int>> seen(200);
  // Each of the 200 indices runs exactly once across the workers.
  pool->run(seen.size(), [&](size_t i) { ++seen[i]; });
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);

  std::set<std::string> names;
  for (const auto& t : platform::testing::this_process_threads()) {
    if (!t.name.starts_with("indexing-")) continue;
    names.insert(t.name);
    EXPECT_EQ(t.nice, platform::kBackgroundNice) << t.name;
  }
  ASSERT_EQ(names.size(), pool->workers());
  // Names run indexing-0 up to one less than the worker count.
  for (size_t i = 0; i < pool->workers(); ++i) EXPECT_TRUE(names.contains("indexing-" + std::to_string(i)));
}

TEST(IndexingPoolTest, AnExceptionReachesTheCallerOnceEveryIndexRanAndTheWorkersLiveOn) {
  IndexingPool* pool = indexing_pool();
  ASSERT_NE(pool, nullptr);
  std::vector<std::atomic<int>> seen(100);
  auto throwing = [&](size_t i) {
    ++seen[i];
    if (i == 7 || i == 60) throw std::runtime_error("photo " + std::to_string(i));
  };
  // The throw reaches the caller only after all 100 indices have run.
  EXPECT_THROW(pool->run(seen.size(), throwing), std::runtime_error);
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);

  // Every worker is still there to take the next run.
  std::mutex lock;
  std::set<std::thread::id> workers;
  std::atomic<size_t> arrived{0};
  pool->run(pool->workers(), [&](size_t) {
    {
      std::lock_guard guard(lock);
      workers.insert(std::this_thread::get_id());
    }
    // Each holds its index until all have one, so no worker takes two.
    ++arrived;
    while (arrived.load() < pool->workers()) std::this_thread::yield();
  });
  EXPECT_EQ(workers.size(), pool->workers());
}

TEST(IndexingPoolTest, APoolThatCannotStartIsLoggedAndTheWorkRunsOnTheCallingThread) {
  agent::testing::LogCapture log("morvel_scan::runner");
  int started = 0;
  auto starter = [&](std::function<void()> body) {
    // Starting the second worker fails, so the error names indexing-1.
    if (started++ == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  // keep_or_warn logs the failed start and yields no pool.
  auto pool = keep_or_warn(IndexingPool::start(3, starter));
  EXPECT_EQ(pool, nullptr);
  auto warned = log.with_message("the indexing pool did not start, using the shared one");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("error").find("starting indexing-1"), std::string::npos) << warned[0].field("error");

  const auto caller = std::this_thread::get_id();
  std::vector<int> done(5, 0);
  // With no pool, every index runs on the calling thread.
  analyse_each(pool.get(), done.size(), [&](size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    done[i] = 1;
  });
  EXPECT_EQ(done, std::vector<int>(5, 1));
}

}  // namespace
}  // namespace morvel::scan
