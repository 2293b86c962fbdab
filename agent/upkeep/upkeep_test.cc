/*
 * Tests the upkeep worker two ways. As a started thread (UpkeepRun), the tests wait on its effects
 * with eventually. As jobs called directly on the test's thread (RemovalJob, StartJobs), they go
 * through UpkeepJobTest. Coverage: how compacting ends and where VACUUM's temporary copy is
 * written, folder removal in batches alongside a concurrent writer, thumbnail sweeps and cap
 * trims, freeing runs that resume after a quit, the order of start-up jobs, path overlap, and the
 * cleanup JSON. MORVEL_FREE_DISK and MORVEL_COMPACT_HOLD_MS are set through ScopedEnv before the
 * worker starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "agent/upkeep/compact.h"
#include "agent/upkeep/folder_removal.h"
#include "agent/upkeep/library.h"
#include "agent/upkeep/worker.h"
#include "agent/testing/log_capture.h"
#include "agent/upkeep/freeing.h"
#include "agent/upkeep/housekeeping.h"
#include "agent/upkeep/testing/job_fixture.h"
#include "core/testing/scoped_env.h"
#include "core/testing/temp_dir.h"
#include "db/folders.h"
#include "db/lib.h"
#include "db/settings.h"
#include "db/tags.h"
#include "db/space.h"
#include "proto/message.h"
#include "scan/thumbs.h"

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
  // The deadline is taken once; `done` is checked before every 5 ms sleep, so a condition that
  // already holds returns true at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // Gives up only once the deadline has strictly passed.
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
  // SQLite applies a change of auto_vacuum mode to an existing database only on VACUUM, hence both
  // in one exec.
  ASSERT_TRUE(conn->exec("PRAGMA auto_vacuum = NONE; VACUUM;"));
  ASSERT_EQ(db::space_stats(*conn)->auto_vacuum, db::AutoVacuum::None);
}

void insert_photos(db::Connection& conn, int64_t folder, int n) {
  // All n inserts go in one transaction.
  auto tx = db::Transaction::begin(conn);
  ASSERT_TRUE(tx);
  for (int i = 0; i < n; ++i) {
    // Every photo gets its own path "/p/<folder>/<i>.jpg", while the name stays 'x.jpg' for all of
    // them.
    ASSERT_TRUE(conn.execute("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at) "
                             "VALUES (?1, ?2, 'x.jpg', 'jpg', 1, 0, 0)",
                             std::vector<db::SqlValue>{folder, "/p/" + std::to_string(folder) + "/" +
                                                                   std::to_string(i) + ".jpg"}));
  }
  ASSERT_TRUE(tx->commit());
}

using testing::events_named;

// Upkeep started over an index in a temporary folder, with the outgoing
// events and the indexer's wakes in the test's hands.
class UpkeepRun : public ::testing::Test {
 protected:
  fs::path index() const { return folder() / "index.db"; }
  // Virtual so a fixture can move the index into a subfolder; the cache stays under dir.path()
  // either way.
  virtual fs::path folder() const { return dir.path(); }

  void start() {
    auto [otx, orx] = make_channel<proto::OutgoingLine>();
    out = std::move(orx);
    auto [wtx, wrx] = make_channel<IndexerWake>();
    wakes = std::move(wrx);
    // The worker gets the sending halves; the test keeps the receivers, to read events and wakes.
    auto started = start_upkeep(index(), dir.path() / "cache", control, otx, wtx);
    ASSERT_TRUE(started) << started.error().text();
    upkeep = started->upkeep;
    thread = std::move(started->worker);
  }
  void TearDown() override {
    // Nothing to stop when start() never ran or failed.
    if (!upkeep) return;
    // The stop flag is set before the queue is closed, so a job still running ends as well as the
    // queue; the join then waits for the thread.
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
    // The index is made non-incremental before the worker opens it, so compacting has a mode to
    // change.
    make_non_incremental(index());
    start();
    ASSERT_TRUE(start_compacting(*upkeep, 0));
    // The gate reopening is how the test sees that compacting has ended.
    ASSERT_TRUE(eventually([&] { return !upkeep->write_gate->is_closed(); }));
    auto conn = connect();
    // Still None: the refused run left the index as it was.
    EXPECT_EQ(db::space_stats(conn)->auto_vacuum, db::AutoVacuum::None);
    EXPECT_EQ(control->hold.load(), 0);
    EXPECT_EQ(cleanup_status(*upkeep), CleanupKind::Idle);  // a later request may try again
  }
};

TEST_F(CompactEnds, NotEnoughFreeDiskIsRefused) {
  // 1000 bytes of free disk, far below what compacting needs.
  morvel::testing::ScopedEnv disk("MORVEL_FREE_DISK", "1000");
  testing::LogCapture logs("morvel_agent::upkeep");
  compact_and_wait();
  auto cleanup = events_named(out, "cleanup");
  ASSERT_FALSE(cleanup.empty());
  EXPECT_EQ(cleanup.back()["state"], "refused");
  // The refusal reports the free disk the environment gave.
  EXPECT_EQ(cleanup.back()["available"], 1000);
  EXPECT_EQ(logs.with_message("compacting refused, not enough free disk").size(), 1u);
}

// The temporary folder is the process's, set once by start-up before other
// threads use SQLite; compacting uses it and never changes it, whatever the
// index's folder is called.
class CompactInOddFolder : public UpkeepRun {
 protected:
  // The folder name holds a single quote and the byte 0xff.
  fs::path folder() const override { return dir.path() / std::string("odd'\xff"); }
  // Creates the odd folder before anything writes the index into it.
  void SetUp() override { fs::create_directories(folder()); }
};

TEST_F(CompactInOddFolder, CompactingLeavesTheProcessTemporaryFolderAlone) {
  morvel::testing::ScopedEnv disk("MORVEL_FREE_DISK", "100000000000000");
  // Sets the process's temporary folder first, as start-up would.
  ASSERT_TRUE(db::set_temp_directory(folder()));
  make_non_incremental(index());
  start();
  ASSERT_TRUE(start_compacting(*upkeep, 0));
  ASSERT_TRUE(eventually([&] { return !upkeep->write_gate->is_closed(); }));
  auto conn = connect();
  // Incremental afterwards shows compacting went through.
  EXPECT_EQ(db::space_stats(conn)->auto_vacuum, db::AutoVacuum::Incremental);
  // SQLite's temp_store_directory is still the folder set above.
  EXPECT_EQ(conn.query_text("PRAGMA temp_store_directory").value(), fs::absolute(folder()).string());
}

// Every temporary file SQLite has open now ("etilqs_" names), as the
// process's descriptors show them.
std::vector<std::string> open_temporary_files() {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overloads keep a descriptor that closes mid-scan from throwing; an iteration
  // error ends the scan.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    // SQLite names its temporary files with the "etilqs_" prefix.
    if (!link_ec && target.find("etilqs_") != std::string::npos) found.push_back(target);
  }
  return found;
}

TEST_F(UpkeepRun, VacuumsCopyIsWrittenBesideTheIndexNotInTheSystemsFolder) {
  morvel::testing::ScopedEnv disk("MORVEL_FREE_DISK", "100000000000000");
  const fs::path elsewhere = dir.path() / "system-tmp";
  fs::create_directories(elsewhere);
  // TMPDIR points elsewhere, so a copy made in the system's folder would fail the prefix check
  // below.
  morvel::testing::ScopedEnv tmpdir("TMPDIR", elsewhere.string());
  ASSERT_TRUE(db::set_temp_directory(folder()));  // as start-up does
  make_non_incremental(index());
  {
    auto conn = connect();
    // 10000 blobs of 4000 random bytes make about 40 MB, so VACUUM's copy is large enough to land
    // in a file and last long enough to be sampled.
    ASSERT_TRUE(conn.exec("CREATE TABLE bulk (b BLOB);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                          "INSERT INTO bulk SELECT randomblob(4000) FROM n"));
    ASSERT_GE(db::pragma_integer(conn, "page_count").value() * db::pragma_integer(conn, "page_size").value(),
              40000000);
  }
  start();
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  // Polls /proc/self/fd without pause for as long as compacting runs.
  std::thread sampler([&] {
    while (!done.load())
      for (auto& f : open_temporary_files()) seen.push_back(std::move(f));
  });
  ASSERT_TRUE(start_compacting(*upkeep, 0));
  const bool finished = eventually([&] { return !upkeep->write_gate->is_closed(); });
  // The sampler is stopped and joined before any assertion can return early.
  done = true;
  sampler.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(cleanup_detail(*upkeep).state, CleanupStatus::State::Freed);
  ASSERT_FALSE(seen.empty()) << "VACUUM's copy is a file, not memory";
  // Every sampled temporary file must lie directly in the index's folder.
  const std::string beside = fs::absolute(folder()).string() + "/etilqs_";
  for (const std::string& f : seen) EXPECT_TRUE(f.starts_with(beside)) << f;
}

TEST_F(UpkeepRun, QuitWhileCompactingEndsTheThreadWithTheGateOpen) {
  morvel::testing::ScopedEnv disk("MORVEL_FREE_DISK", "100000000000000");
  // A 60 s hold keeps the job waiting, so the quit arrives mid-job.
  morvel::testing::ScopedEnv hold("MORVEL_COMPACT_HOLD_MS", "60000");
  make_non_incremental(index());
  start();
  ASSERT_TRUE(start_compacting(*upkeep, 0));
  // Waits until the job has entered its hold.
  ASSERT_TRUE(eventually([&] { return control->hold.load() != 0; }));
  control->set_stop();
  thread.join();  // ends without stop_upkeep: the quit ends the job and the thread
  EXPECT_FALSE(upkeep->write_gate->is_closed());
  EXPECT_EQ(control->hold.load(), 0);
  // Only requires that the kind no longer reads as compacting.
  EXPECT_NE(cleanup_status(*upkeep), CleanupKind::Compacting);
}

TEST_F(UpkeepRun, CompactQueuedAfterTheThreadEndedDoesNotHoldWrites) {
  start();
  control->set_stop();
  stop_upkeep(*upkeep);
  thread.join();
  // With the thread gone and the queue closed, the request is refused and the gate is left open.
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
    // The removal counts as done once the folder's id is no longer hidden.
    auto hidden = hidden_folder_ids(*upkeep);
    return std::find(hidden.begin(), hidden.end(), id) == hidden.end();
  }
};

TEST_F(FolderRemoval, DeletesPhotosInBatchesThenTheFolderAndUnhidesIt) {
  testing::LogCapture logs("morvel_agent::upkeep");
  auto conn = connect();
  // 2500 photos take three batches.
  const int64_t gone = folder_with("/photos/2020", 2500, conn);
  const int64_t kept = folder_with("/photos/2021", 3, conn);
  start();
  // Marks the folder removed in the index, then hands the job to the worker, as a request would.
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
    // Several library events may come; the wait ends at one whose "removing" list is empty.
    return !library.empty() && library.back()["removing"] == Json::array();
  }));
  EXPECT_TRUE(library.back().contains("thumbnailCap"));
  // /photos/2021 neither holds nor lies inside /photos/2020: no walk.
  EXPECT_FALSE(wakes.try_recv());
}

TEST_F(FolderRemoval, InterruptedRemovalIsFinishedAtStartAndWakesAnOverlappingFolder) {
  testing::LogCapture logs("morvel_agent::upkeep");
  auto conn = connect();
  // "/photos" holds "/photos/2020", so finishing the removal must wake a walk of all folders.
  folder_with("/photos", 2, conn);
  const int64_t gone = folder_with("/photos/2020", 5, conn);
  ASSERT_TRUE(db::remove_folder(conn, gone).value());
  start();
  auto resumed = logs.with_message("finishing a folder removal that was interrupted");
  ASSERT_EQ(resumed.size(), 1u);
  // The path is logged quoted.
  EXPECT_EQ(resumed[0].field("path"), "\"/photos/2020\"");
  EXPECT_EQ(resumed[0].field("left"), "5");
  ASSERT_TRUE(eventually([&] { return removal_done(gone); }));
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo")->value(), 2);
  auto wake = wakes.recv_for(std::chrono::seconds(5)).item;
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake, IndexerWake::WalkAll);
}

// A client that keeps tagging a photo of another folder while a large folder
// is being removed, as the request loop would on its own connection: each
// write notes how long it took and how many of the removed folder's photos
// were left when it went in.
class TaggingClient {
 public:
  // The thread starts in the initializer. thread_ is the last member, so the flags, lock and
  // vector are built before run() can touch them.
  TaggingClient(const fs::path& index, int64_t photo, int64_t removed_folder)
      : thread_([this, index, photo, removed_folder] { run(index, photo, removed_folder); }) {}
  // Stopping joins the thread, so it never outlives the object.
  ~TaggingClient() { stop(); }

  bool started() {
    return eventually([&] {
      std::lock_guard lock(lock_);
      // Started once the first write went in, or once the client failed.
      return !writes_.empty() || failed_;
    });
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  struct Write {
    int64_t left;
    double took_ms;
  };
  std::vector<Write> writes() {
    std::lock_guard lock(lock_);
    return writes_;
  }
  // Atomic, so it is read without the lock.
  bool failed() const { return failed_; }

 private:
  void run(const fs::path& index, int64_t photo, int64_t removed_folder) {
    // Its own connection, separate from the test's and the worker's.
    auto conn = db::open_index(index);
    if (!conn) {
      failed_ = true;
      return;
    }
    for (int i = 0; !done_; ++i) {
      const auto began = std::chrono::steady_clock::now();
      auto tx = db::Transaction::begin(*conn);
      // The count is taken inside the transaction, so it is the number of the removed folder's
      // photos left as this write goes in.
      auto left = tx ? conn->query_int64("SELECT count(*) FROM photo WHERE folder_id = ?1",
                                         std::vector<db::SqlValue>{removed_folder})
                     : Result<std::optional<int64_t>>(std::unexpected(tx.error()));
      // Each step runs only if the one before succeeded. i % 7 cycles through seven tag names, so
      // the photo ends with at most seven tags.
      const bool ok = left && db::tag_photo(*conn, photo, "tag " + std::to_string(i % 7)) && tx->commit();
      const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      // Any failure ends the client with failed_ set; later writes are not attempted.
      if (!ok) {
        failed_ = true;
        return;
      }
      {
        std::lock_guard lock(lock_);
        // -1 when the count came back empty.
        writes_.push_back({left->value_or(-1), took});
      }
      // Sleeps 2 ms between writes, standing in for a client that reads each answer before sending
      // the next request.
      std::this_thread::sleep_for(milliseconds(2));  // the client reads the answer and sends the next
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::mutex lock_;
  std::vector<Write> writes_;
  std::thread thread_;
};

// The removal queued by a request and the one that resumes at start go the
// same way: another writer gets its turn between batches, not once the
// whole folder is gone.
class RemovalWithAWriter : public FolderRemoval, public ::testing::WithParamInterface<bool> {};

TEST_P(RemovalWithAWriter, LetsTheOtherWritersWritesInBetweenItsBatches) {
  const bool resumed_at_start = GetParam();
  // 10000 photos make ten batches of a thousand.
  constexpr int kPhotos = 10000;
  auto conn = connect();
  const int64_t kept = folder_with("/photos/2021", 1, conn);
  const int64_t gone = folder_with("/photos/2020", kPhotos, conn);
  // With their image embeddings, as analysed photos have them: each photo
  // takes its share of the vector index along.
  ASSERT_TRUE(conn.execute("INSERT INTO photo_embedding (photo_id, model, bits, codes, scale) "
                           "SELECT id, 2, randomblob(96), randomblob(768), 1.0 FROM photo WHERE folder_id = ?1",
                           std::vector<db::SqlValue>{gone}));
  const int64_t photo = conn.query_int64("SELECT id FROM photo WHERE folder_id = ?1", std::vector<db::SqlValue>{kept})
                            ->value();
  // When resumed, the folder is marked before start so the start-up jobs find it; otherwise it is
  // marked and queued after start.
  if (resumed_at_start) {
    ASSERT_TRUE(db::remove_folder(conn, gone).value());
  }

  // The client is writing before upkeep starts, so its writes span the whole removal.
  TaggingClient client(index(), photo, gone);
  ASSERT_TRUE(client.started());
  const auto began = std::chrono::steady_clock::now();
  start();
  if (!resumed_at_start) {
    ASSERT_TRUE(db::remove_folder(conn, gone).value());
    ASSERT_TRUE(queue_folder_removal(*upkeep, gone));
  }
  ASSERT_TRUE(eventually([&] { return removal_done(gone); }));
  const double removal_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  client.stop();
  ASSERT_FALSE(client.failed());

  // Writes that went in while the removal was partway, each seeing another
  // count left: the writer was let in again and again, more often than
  // whole batches of a thousand would ever allow.
  std::set<int64_t> partway;
  double longest = 0;
  for (const auto& w : client.writes()) {
    // Counts strictly between 0 and 10000 went in partway; the set keeps each distinct count once.
    if (w.left > 0 && w.left < kPhotos) partway.insert(w.left);
    longest = std::max(longest, w.took_ms);
  }
  std::printf("removing %d photos took %.0f ms; %zu writes, longest %.1f ms, %zu went in partway\n", kPhotos,
              removal_ms, client.writes().size(), longest, partway.size());
  // More than ten distinct counts is more than one per batch of a thousand.
  EXPECT_GT(partway.size(), static_cast<size_t>(kPhotos / 1000));
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo")->value(), 1);
  // Seven tags, or fewer when fewer writes went in.
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo_tag WHERE photo_id = ?1", std::vector<db::SqlValue>{photo})
                ->value(),
            std::min<int64_t>(7, static_cast<int64_t>(client.writes().size())));
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovalWithAWriter, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "resumed_at_start" : "queued"; });

// The job run directly, for the ends that depend on the folder's state and
// the stop flag rather than on timing.
class RemovalJob : public testing::UpkeepJobTest {
 protected:
  int64_t folder_with(const std::string& path, int photos) {
    auto id = db::add_folder(conn, path);
    EXPECT_TRUE(id) << id.error().text();
    insert_photos(conn, *id, photos);
    return *id;
  }
  int64_t removed_folder_with(const std::string& path, int photos) {
    const int64_t id = folder_with(path, photos);
    EXPECT_TRUE(db::remove_folder(conn, id).value());
    // Hidden in the shared state as well, as a request would do.
    state.hidden_folders.insert(id);
    return id;
  }
  int64_t photos_of(int64_t folder) {
    return conn.query_int64("SELECT count(*) FROM photo WHERE folder_id = ?1", std::vector<db::SqlValue>{folder})
        ->value();
  }
  // A thumbnail of `hash` in the cache, last read and modified `age` ago.
  fs::path thumbnail(const std::vector<uint8_t>& hash, uint32_t width, std::chrono::seconds age) {
    const fs::path p = scan::thumbnail_path(cache(), hash, width);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(100, 'x');
    // utimensat takes the access time first and the modification time second; both are set to now
    // minus `age`.
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    return p;
  }
  void set_hash(int64_t folder, const std::vector<uint8_t>& hash) {
    // Gives the hash only to the folder's photo with the lowest id.
    ASSERT_TRUE(conn.execute("UPDATE photo SET hash = ?2 WHERE id = (SELECT min(id) FROM photo WHERE folder_id = ?1)",
                             std::vector<db::SqlValue>{folder, hash}));
  }
};

TEST_F(RemovalJob, FolderAddedBackKeepsItsPhotosAndIsUnhidden) {
  // Hidden but never marked removed, so the job ends as AddedBack.
  const int64_t id = folder_with("/photos", 4);  // never marked removed: as if added back
  state.hidden_folders.insert(id);
  EXPECT_EQ(remove_folder_from_index(job(), id), RemovalEnd::AddedBack);
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo")->value(), 4);
  EXPECT_THAT(hidden_folder_ids(state), IsEmpty());
  // Exactly one library event, published as the folder is unhidden.
  EXPECT_EQ(events_named(out, "library").size(), 1u);
}

TEST_F(RemovalJob, StopPausesWithTheFolderStillHiddenAndMarked) {
  testing::LogCapture logs("morvel_agent::upkeep");
  const int64_t id = removed_folder_with("/photos", 4);
  // Stop is set before the job runs, so it pauses before deleting anything.
  control.set_stop();
  EXPECT_EQ(remove_folder_from_index(job(), id), RemovalEnd::Paused);
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM photo")->value(), 4);
  EXPECT_THAT(hidden_folder_ids(state), ElementsAre(id));
  EXPECT_EQ(logs.with_message("folder removal paused until the next start").size(), 1u);
}

TEST_F(RemovalJob, PhotosGoAThousandATransactionAndAQuitBetweenBatchesResumes) {
  testing::LogCapture logs("morvel_agent::upkeep");
  const int64_t id = removed_folder_with("/photos", 2500);
  // The quit comes as each batch commits.
  sqlite3_commit_hook(conn.handle(), [](void* c) { static_cast<IndexControl*>(c)->set_stop(); return 0; }, &control);
  for (int64_t left : {1500, 500}) {
    // Stop is cleared before each call.
    control.stop = 0;
    EXPECT_EQ(remove_folder_from_index(job(), id), RemovalEnd::Paused);
    EXPECT_EQ(photos_of(id), left);
    EXPECT_THAT(hidden_folder_ids(state), ElementsAre(id));
  }
  auto paused = logs.with_message("folder removal paused until the next start");
  ASSERT_EQ(paused.size(), 2u);
  // The log counts only what that call deleted.
  EXPECT_EQ(paused[1].field("deleted"), "1000");
  // Without the hook, the last call runs to the end.
  sqlite3_commit_hook(conn.handle(), nullptr, nullptr);
  control.stop = 0;
  EXPECT_EQ(remove_folder_from_index(job(), id), RemovalEnd::Removed);
  EXPECT_EQ(count("SELECT count(*) FROM folder"), 0);
  auto done = logs.with_message("folder removed from the index, files untouched");
  ASSERT_EQ(done.size(), 1u);
  // 500: only the photos this last call deleted.
  EXPECT_EQ(done[0].field("photos"), "500");
  EXPECT_THAT(hidden_folder_ids(state), IsEmpty());
}

TEST_F(RemovalJob, AFolderAddedBackAfterTheFirstBatchKeepsTheRest) {
  testing::LogCapture logs("morvel_agent::upkeep");
  const int64_t id = removed_folder_with("/photos", 2500);
  // The user adds the folder back while the first batch is being deleted.
  ASSERT_TRUE(conn.exec("CREATE TEMP TABLE gone (id INTEGER);"
                        "CREATE TEMP TRIGGER add_back AFTER DELETE ON photo BEGIN "
                        "INSERT INTO gone VALUES (OLD.id); "
                        "UPDATE folder SET removed_at = NULL WHERE id = OLD.folder_id AND (SELECT count(*) FROM gone) = 1000; "
                        "END"));
  EXPECT_EQ(remove_folder_from_index(job(), id), RemovalEnd::AddedBack);
  EXPECT_EQ(photos_of(id), 1500);
  auto back = logs.with_message("the folder was added back before its removal finished");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].field("deleted"), "1000");
  EXPECT_THAT(hidden_folder_ids(state), IsEmpty());
  EXPECT_FALSE(job().freeing) << "nothing more is freed for a folder that came back";
}

TEST_F(RemovalJob, ThumbnailsNoPhotoUsesAreSweptAndYoungOnesAMinuteLater) {
  testing::LogCapture logs("morvel_agent::upkeep");
  // Three 32-byte hashes, each filled with one byte value.
  const std::vector<uint8_t> shared(32, 0x11), own(32, 0x22), fresh(32, 0x33);
  const int64_t kept = folder_with("/kept", 1);
  set_hash(kept, shared);
  const int64_t id = removed_folder_with("/gone", 3);
  // The removed folder's first photo shares its hash with the kept photo.
  ASSERT_TRUE(conn.execute("UPDATE photo SET hash = ?2 WHERE folder_id = ?1 AND id = (SELECT min(id) FROM photo "
                           "WHERE folder_id = ?1)", std::vector<db::SqlValue>{id, shared}));
  // An hour old counts as old; 5 s old is young.
  const fs::path shared_file = thumbnail(shared, 360, std::chrono::hours(1));
  const fs::path own_small = thumbnail(own, 360, std::chrono::hours(1));
  const fs::path own_large = thumbnail(own, 720, std::chrono::hours(1));
  const fs::path young = thumbnail(fresh, 360, std::chrono::seconds(5));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(remove_folder_from_index(job(), id), RemovalEnd::Removed);
  EXPECT_TRUE(fs::exists(shared_file)) << "another folder's photo still uses it";
  EXPECT_FALSE(fs::exists(own_small));
  EXPECT_FALSE(fs::exists(own_large));
  EXPECT_TRUE(fs::exists(young));
  auto done = logs.with_message("folder removed from the index, files untouched");
  ASSERT_EQ(done.size(), 1u);
  // Two thumbnails of 100 bytes each were swept; the young one is left for later.
  EXPECT_EQ(done[0].field("thumbnails"), "2");
  EXPECT_EQ(done[0].field("thumbnail_bytes"), "200");
  EXPECT_EQ(done[0].field("thumbnails_later"), "1");
  // 200 bytes remain: the shared thumbnail and the young one.
  EXPECT_EQ(state.thumbnail_bytes.load(), 200) << "measured after the sweep";
  ASSERT_TRUE(job().sweep_at);
  // The timed sweep is set about 60 s after the removal, checked against both ends of the run.
  EXPECT_GE(*job().sweep_at, before + std::chrono::seconds(60));
  EXPECT_LE(*job().sweep_at, std::chrono::steady_clock::now() + std::chrono::seconds(60));

  // A minute later the young one is old enough.
  fs::last_write_time(young, fs::file_time_type::clock::now() - std::chrono::seconds(65));
  run_timed_sweep(job());
  EXPECT_FALSE(fs::exists(young));
  EXPECT_FALSE(job().sweep_at);
  // Only the shared thumbnail remains.
  EXPECT_EQ(state.thumbnail_bytes.load(), 100);
  auto swept = logs.with_message("thumbnails left by a folder removal swept");
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].field("thumbnails"), "1");
}

// A cap set just after a removal, while the removed photos' thumbnails are
// too young for the sweep: the cap takes those, and the thumbnails the
// remaining photos show stay, older though they are.
TEST_F(RemovalJob, ACapTrimAfterARemovalKeepsTheRemainingPhotosThumbnails) {
  const int64_t kept = folder_with("/kept", 3);
  const int64_t gone = removed_folder_with("/gone", 3);
  std::vector<fs::path> shown, removed;
  for (int i = 0; i < 3; ++i) {
    // Each round uses new hashes: 0x40+i for the kept photo, 0x50+i for the removed one.
    const std::vector<uint8_t> kept_hash(32, static_cast<uint8_t>(0x40 + i)), gone_hash(32, static_cast<uint8_t>(0x50 + i));
    for (int64_t folder : {kept, gone}) {
      // Each round picks the folder's next photo that has no hash yet.
      ASSERT_TRUE(conn.execute("UPDATE photo SET hash = ?2 WHERE id = (SELECT min(id) FROM photo WHERE folder_id = ?1 "
                               "AND hash IS NULL)",
                               std::vector<db::SqlValue>{folder, folder == kept ? kept_hash : gone_hash}));
    }
    // Kept thumbnails are a day old; removed ones are 5 s old, too young for the sweep.
    for (uint32_t width : {360u, 720u}) {
      shown.push_back(thumbnail(kept_hash, width, std::chrono::hours(24)));
      removed.push_back(thumbnail(gone_hash, width, std::chrono::seconds(5)));
    }
  }
  ASSERT_EQ(remove_folder_from_index(job(), gone), RemovalEnd::Removed);
  for (const fs::path& p : removed) ASSERT_TRUE(fs::exists(p)) << "too young for the removal's sweep";

  // 600 bytes is exactly the kept photos' six 100-byte thumbnails, so the trim has to take the six
  // younger removed ones.
  state.thumbnail_cap = 600;  // room for the remaining photos' six
  run_housekeeping(job());
  for (const fs::path& p : shown) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(state.thumbnail_bytes.load(), 600);
}

TEST_F(RemovalJob, TheFreedPagesStartARunOrRaiseTheOneInProgress) {
  testing::LogCapture logs("morvel_agent::upkeep");
  // Two removed folders of 2000 photos each.
  const int64_t first = removed_folder_with("/one", 2000);
  const int64_t second = removed_folder_with("/two", 2000);
  EXPECT_EQ(remove_folder_from_index(job(), first), RemovalEnd::Removed);
  ASSERT_TRUE(job().freeing);
  EXPECT_EQ(logs.with_message("freeing up space in the index")[0].field("why"), "folder removed");
  const uint64_t total = job().freeing->total_pages;
  // The run's total starts as the whole free list.
  EXPECT_EQ(static_cast<int64_t>(total), db::pragma_integer(conn, "freelist_count").value());

  EXPECT_EQ(remove_folder_from_index(job(), second), RemovalEnd::Removed);
  ASSERT_TRUE(job().freeing);
  // The second removal raises the total of the run already going instead of starting another.
  EXPECT_GT(job().freeing->total_pages, total);
  EXPECT_EQ(logs.with_message("freeing up space in the index").size(), 1u) << "the same run goes on";
  // The setting holds the total pages, then 0.
  EXPECT_EQ(setting(db::kIndexCleanup), std::to_string(job().freeing->total_pages) + " 0");
}

class StartJobs : public testing::UpkeepJobTest {};

TEST_F(StartJobs, InterruptedRemovalsComeFirstInPathOrderThenHousekeeping) {
  // "b" is added before "a", so id order differs from path order.
  const int64_t later = db::add_folder(conn, "/photos/b").value();
  const int64_t earlier = db::add_folder(conn, "/photos/a").value();
  db::add_folder(conn, "/photos/c").value();
  for (int64_t id : {later, earlier}) ASSERT_TRUE(db::remove_folder(conn, id).value());
  auto jobs = startup_jobs(conn, state);
  ASSERT_TRUE(jobs) << jobs.error().text();
  // Removals come in path order, whatever their ids.
  EXPECT_THAT(*jobs, ElementsAre(UpkeepJob::remove_folder(earlier), UpkeepJob::remove_folder(later),
                                 UpkeepJob::housekeeping()));
  EXPECT_THAT(hidden_folder_ids(state), ::testing::UnorderedElementsAre(earlier, later));
}

TEST_F(UpkeepRun, AQuitDuringARunLogsTheStopAndTheNextStartResumes) {
  testing::LogCapture logs("morvel_agent::upkeep");
  {
    auto conn = connect();
    // Just over 16,000,000 bytes' worth of free pages. With 4096-byte pages that is 3906 + 100 =
    // 4006 pages.
    testing::make_free_pages(conn, 16000000 / db::pragma_integer(conn, "page_size").value() + 100);
  }
  // Paused, so the run begins but frees nothing, and the stop log shows 0 bytes.
  control->set_paused(true);  // no step is taken
  start();
  ASSERT_TRUE(eventually([&] { return !logs.with_message("freeing up space in the index").empty(); }));
  control->set_stop();
  stop_upkeep(*upkeep);
  thread.join();
  auto stopped = logs.with_message("freeing up space stopped until the next start");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].field("freed_bytes"), "0");
  {
    auto conn = connect();
    // The setting is kept, so the next start resumes the run.
    EXPECT_TRUE(db::get_setting(conn, db::kIndexCleanup).value());
  }

  // A new control, because the old one still has stop set.
  control = std::make_shared<IndexControl>();
  start();
  ASSERT_TRUE(eventually([&] { return !logs.with_message("space freed in the index").empty(); }));
  auto begun = logs.with_message("freeing up space in the index");
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(begun[0].field("why"), "at start");
  // The first start logged "at start"; the second resumed the recorded run, logged "interrupted".
  EXPECT_EQ(begun[1].field("why"), "interrupted");
  auto conn = connect();
  EXPECT_EQ(db::pragma_integer(conn, "freelist_count").value(), 0);
  // The setting is cleared once the free list is empty.
  EXPECT_FALSE(db::get_setting(conn, db::kIndexCleanup).value());
}

TEST(PathsOverlap, ComponentByComponentInEitherDirection) {
  struct Case {
    std::vector<std::string> paths;
    std::string path;
    bool overlap;
  };
  // Cases: a parent, a child, equal paths, a trailing slash, a name that only begins the same
  // ("/a/bc" against "/a/b"), a sibling, an empty list, and a match in a later entry.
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
  // 59 s ago still shows; 60 s ago reads as idle, because the comparison is at-least; an instant 5
  // s ahead still shows.
  freed.at = now - std::chrono::seconds(59);
  EXPECT_EQ(cleanup_status_json(freed, false, now), (Json{{"compacted", true}, {"freed", 10}, {"state", "freed"}}));
  freed.at = now - std::chrono::seconds(60);
  EXPECT_EQ(cleanup_status_json(freed, false, now), (Json{{"state", "idle"}}));
  freed.at = now + std::chrono::seconds(5);  // not yet passed
  EXPECT_EQ(cleanup_status_json(freed, false, now)["state"], "freed");
  CleanupStatus compacting;
  compacting.state = CleanupStatus::State::Compacting;
  compacting.frees = 7;
  // The compacting JSON leaves out the pause flag even when paused.
  EXPECT_EQ(cleanup_status_json(compacting, true, now), (Json{{"frees", 7}, {"state", "compacting"}}));
}

}  // namespace
}  // namespace morvel::agent
