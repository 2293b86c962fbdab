#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent/upkeep/compact.h"
#include "agent/upkeep/folder_removal.h"
#include "agent/upkeep/library.h"
#include "agent/upkeep/worker.h"
#include "agent/testing/log_capture.h"
#include "core/testing/scoped_env.h"
#include "core/testing/temp_dir.h"
#include "db/folders.h"
#include "db/lib.h"
#include "db/space.h"

namespace morvel::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using proto::Json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Waits up to 20 s for `done`.
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// An index as older versions made it: no incremental auto-vacuum, so it
// needs compacting to free space by itself.
void make_non_incremental(const fs::path& index) {
  auto conn = db::open_index(index);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->exec("PRAGMA auto_vacuum = NONE; VACUUM;"));
  ASSERT_EQ(db::space_stats(*conn)->auto_vacuum, db::AutoVacuum::None);
}

void insert_photos(db::Connection& conn, int64_t folder, int n) {
  auto tx = db::Transaction::begin(conn);
  ASSERT_TRUE(tx);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(conn.execute("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at) "
                             "VALUES (?1, ?2, 'x.jpg', 'jpg', 1, 0, 0)",
                             std::vector<db::SqlValue>{folder, "/p/" + std::to_string(folder) + "/" +
                                                                   std::to_string(i) + ".jpg"}));
  }
  ASSERT_TRUE(tx->commit());
}

std::vector<Json> events_named(proto::OutputReceiver& out, const std::string& name) {
  std::vector<Json> found;
  while (auto line = out.try_recv()) {
    Json j = Json::parse(line->text);
    if (j.contains("event") && j["event"] == name) found.push_back(j["data"]);
  }
  return found;
}

// Upkeep started over an index in a temporary folder, with the outgoing
// events and the indexer's wakes in the test's hands.
class UpkeepRun : public ::testing::Test {
 protected:
  fs::path index() const { return folder() / "index.db"; }
  virtual fs::path folder() const { return dir.path(); }

  void start() {
    auto [otx, orx] = make_channel<proto::OutgoingLine>();
    out = std::move(orx);
    auto [wtx, wrx] = make_channel<IndexerWake>();
    wakes = std::move(wrx);
    auto started = start_upkeep(index(), dir.path() / "cache", control, otx, wtx);
    ASSERT_TRUE(started) << started.error().text();
    upkeep = started->upkeep;
    thread = std::move(started->worker);
  }
  void TearDown() override {
    if (!upkeep) return;
    control->set_stop();
    stop_upkeep(*upkeep);
    if (thread.joinable()) thread.join();
  }
  db::Connection connect() {
    auto conn = db::open_index(index());
    EXPECT_TRUE(conn) << conn.error().text();
    return std::move(*conn);
  }

  morvel::testing::TempDir dir;
  std::shared_ptr<IndexControl> control = std::make_shared<IndexControl>();
  std::shared_ptr<Upkeep> upkeep;
  std::thread thread;
  proto::OutputReceiver out;
  Receiver<IndexerWake> wakes;
};

// Compacting that cannot go ahead still reopens the gate, reports why and
// leaves the index as it was.
class CompactEnds : public UpkeepRun {
 protected:
  void compact_and_wait() {
    make_non_incremental(index());
    start();
    ASSERT_TRUE(start_compacting(*upkeep, 0));
    ASSERT_TRUE(eventually([&] { return !upkeep->write_gate->is_closed(); }));
    auto conn = connect();
    EXPECT_EQ(db::space_stats(conn)->auto_vacuum, db::AutoVacuum::None);
    EXPECT_EQ(control->hold.load(), 0);
    EXPECT_EQ(cleanup_status(*upkeep), CleanupKind::Idle);  // a later request may try again
  }
};

TEST_F(CompactEnds, NotEnoughFreeDiskIsRefused) {
  morvel::testing::ScopedEnv disk("MORVEL_FREE_DISK", "1000");
  testing::LogCapture logs("morvel_agent::upkeep");
  compact_and_wait();
  auto cleanup = events_named(out, "cleanup");
  ASSERT_FALSE(cleanup.empty());
  EXPECT_EQ(cleanup.back()["state"], "refused");
  EXPECT_EQ(cleanup.back()["available"], 1000);
  EXPECT_EQ(logs.with_message("compacting refused, not enough free disk").size(), 1u);
}

// The temporary folder is the process's, set once by start-up before other
// threads use SQLite; compacting uses it and never changes it, whatever the
// index's folder is called.
class CompactInOddFolder : public UpkeepRun {
 protected:
  fs::path folder() const override { return dir.path() / std::string("odd'\xff"); }
  void SetUp() override { fs::create_directories(folder()); }
};

TEST_F(CompactInOddFolder, CompactingLeavesTheProcessTemporaryFolderAlone) {
  morvel::testing::ScopedEnv disk("MORVEL_FREE_DISK", "100000000000000");
  ASSERT_TRUE(db::set_temp_directory(folder()));
  make_non_incremental(index());
  start();
  ASSERT_TRUE(start_compacting(*upkeep, 0));
  ASSERT_TRUE(eventually([&] { return !upkeep->write_gate->is_closed(); }));
  auto conn = connect();
  EXPECT_EQ(db::space_stats(conn)->auto_vacuum, db::AutoVacuum::Incremental);
  EXPECT_EQ(conn.query_text("PRAGMA temp_store_directory").value(), fs::absolute(folder()).string());
}

TEST_F(UpkeepRun, QuitWhileCompactingEndsTheThreadWithTheGateOpen) {
  morvel::testing::ScopedEnv disk("MORVEL_FREE_DISK", "100000000000000");
  morvel::testing::ScopedEnv hold("MORVEL_COMPACT_HOLD_MS", "60000");
  make_non_incremental(index());
  start();
  ASSERT_TRUE(start_compacting(*upkeep, 0));
  ASSERT_TRUE(eventually([&] { return control->hold.load() != 0; }));
  control->set_stop();
  thread.join();  // ends without stop_upkeep: the quit ends the job and the thread
  EXPECT_FALSE(upkeep->write_gate->is_closed());
  EXPECT_EQ(control->hold.load(), 0);
  EXPECT_NE(cleanup_status(*upkeep), CleanupKind::Compacting);
}

TEST_F(UpkeepRun, CompactQueuedAfterTheThreadEndedDoesNotHoldWrites) {
  start();
  control->set_stop();
  stop_upkeep(*upkeep);
  thread.join();
  EXPECT_FALSE(start_compacting(*upkeep, 0));
  EXPECT_FALSE(upkeep->write_gate->is_closed());
}

class FolderRemoval : public UpkeepRun {
 protected:
  int64_t folder_with(const std::string& path, int photos, db::Connection& conn) {
    auto id = db::add_folder(conn, path);
    EXPECT_TRUE(id) << id.error().text();
    insert_photos(conn, *id, photos);
    return *id;
  }
  bool removal_done(int64_t id) {
    auto hidden = hidden_folder_ids(*upkeep);
    return std::find(hidden.begin(), hidden.end(), id) == hidden.end();
  }
};

TEST_F(FolderRemoval, DeletesPhotosInBatchesThenTheFolderAndUnhidesIt) {
  testing::LogCapture logs("morvel_agent::upkeep");
  auto conn = connect();
  const int64_t gone = folder_with("/photos/2020", 2500, conn);
  const int64_t kept = folder_with("/photos/2021", 3, conn);
  start();
  ASSERT_TRUE(db::remove_folder(conn, gone).value());
  ASSERT_TRUE(queue_folder_removal(*upkeep, gone));
  ASSERT_TRUE(eventually([&] { return removal_done(gone); }));

  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo WHERE folder_id = ?1", std::vector<db::SqlValue>{gone})->value(), 0);
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo WHERE folder_id = ?1", std::vector<db::SqlValue>{kept})->value(), 3);
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM folder WHERE id = ?1", std::vector<db::SqlValue>{gone})->value(), 0);
  auto done = logs.with_message("folder removed from the index, files untouched");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("photos"), "2500");
  // "library" is published just after the folder is un-hidden: wait for it.
  std::vector<Json> library;
  ASSERT_TRUE(eventually([&] {
    for (Json& j : events_named(out, "library")) library.push_back(std::move(j));
    return !library.empty() && library.back()["removing"] == Json::array();
  }));
  EXPECT_TRUE(library.back().contains("thumbnailCap"));
  // /photos/2021 neither holds nor lies inside /photos/2020: no walk.
  EXPECT_FALSE(wakes.try_recv());
}

TEST_F(FolderRemoval, InterruptedRemovalIsFinishedAtStartAndWakesAnOverlappingFolder) {
  testing::LogCapture logs("morvel_agent::upkeep");
  auto conn = connect();
  folder_with("/photos", 2, conn);
  const int64_t gone = folder_with("/photos/2020", 5, conn);
  ASSERT_TRUE(db::remove_folder(conn, gone).value());
  start();
  auto resumed = logs.with_message("finishing a folder removal that was interrupted");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].field("path"), "\"/photos/2020\"");
  EXPECT_EQ(resumed[0].field("left"), "5");
  ASSERT_TRUE(eventually([&] { return removal_done(gone); }));
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo")->value(), 2);
  auto wake = wakes.recv_for(std::chrono::seconds(5)).item;
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake, IndexerWake::WalkAll);
}

// The job run directly, for the ends that depend on the folder's state and
// the stop flag rather than on timing.
class RemovalJob : public FolderRemoval {
 protected:
  void SetUp() override {
    conn = connect();
    auto [otx, orx] = make_channel<proto::OutgoingLine>();
    sent = otx;
    out = std::move(orx);
    auto [wtx, wrx] = make_channel<IndexerWake>();
    wake = wtx;
    wakes = std::move(wrx);
  }
  UpkeepJobContext hk() { return UpkeepJobContext{conn, index(), dir.path(), state, *control, sent, wake}; }

  db::Connection conn;
  Upkeep state;
  proto::OutputSender sent;
  IndexerWakeSender wake;
};

TEST_F(RemovalJob, FolderAddedBackKeepsItsPhotosAndIsUnhidden) {
  const int64_t id = folder_with("/photos", 4, conn);  // never marked removed: as if added back
  state.hidden_folders.insert(id);
  auto h = hk();
  EXPECT_EQ(remove_folder_from_index(h, id), RemovalEnd::AddedBack);
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo")->value(), 4);
  EXPECT_THAT(hidden_folder_ids(state), IsEmpty());
  EXPECT_EQ(events_named(out, "library").size(), 1u);
}

TEST_F(RemovalJob, StopPausesWithTheFolderStillHiddenAndMarked) {
  testing::LogCapture logs("morvel_agent::upkeep");
  const int64_t id = folder_with("/photos", 4, conn);
  ASSERT_TRUE(db::remove_folder(conn, id).value());
  state.hidden_folders.insert(id);
  control->set_stop();
  auto h = hk();
  EXPECT_EQ(remove_folder_from_index(h, id), RemovalEnd::Paused);
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo")->value(), 4);
  EXPECT_THAT(hidden_folder_ids(state), ElementsAre(id));
  EXPECT_EQ(logs.with_message("folder removal paused until the next start").size(), 1u);
}

TEST(PathsOverlap, ComponentByComponentInEitherDirection) {
  struct Case {
    std::vector<std::string> paths;
    std::string path;
    bool overlap;
  };
  for (const Case& c : std::vector<Case>{{{"/photos"}, "/photos/2020", true},
                                         {{"/photos/2020/summer"}, "/photos/2020", true},
                                         {{"/a/b"}, "/a/b", true},
                                         {{"/a/b/"}, "/a/b", true},
                                         {{"/a/bc"}, "/a/b", false},
                                         {{"/photos/2021"}, "/photos/2020", false},
                                         {{}, "/photos", false},
                                         {{"/x", "/a"}, "/a/b", true}}) {
    EXPECT_EQ(paths_overlap_any(c.paths, c.path), c.overlap) << c.path;
  }
}

TEST(CleanupJson, EndStatesReadAsIdleAfterAMinute) {
  const auto now = std::chrono::steady_clock::now();
  CleanupStatus freed;
  freed.state = CleanupStatus::State::Freed;
  freed.freed = 10;
  freed.compacted = true;
  freed.at = now - std::chrono::seconds(59);
  EXPECT_EQ(cleanup_status_json(freed, false, now), (Json{{"compacted", true}, {"freed", 10}, {"state", "freed"}}));
  freed.at = now - std::chrono::seconds(60);
  EXPECT_EQ(cleanup_status_json(freed, false, now), (Json{{"state", "idle"}}));
  freed.at = now + std::chrono::seconds(5);  // not yet passed
  EXPECT_EQ(cleanup_status_json(freed, false, now)["state"], "freed");
  CleanupStatus compacting;
  compacting.state = CleanupStatus::State::Compacting;
  compacting.frees = 7;
  EXPECT_EQ(cleanup_status_json(compacting, true, now), (Json{{"frees", 7}, {"state", "compacting"}}));
}

}  // namespace
}  // namespace morvel::agent
