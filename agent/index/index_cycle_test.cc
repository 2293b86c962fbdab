/*
 * Tests the index cycle against real folders, a real index and the real watcher, with cycles run
 * one by one from the test thread. Each test registers library folders, changes files, then calls
 * cycle(true) to walk every folder or cycle(false) to apply what the watcher gathered, and checks
 * the photo, scan_error and other tables and the captured log lines. Before a cycle(false) a test
 * waits with wait_for_change until the watcher has seen each change; otherwise the cycle could run
 * before the events arrive. The fixture's conn, log, watch, wake, control, phase and config are
 * shared by every step of a test.
 */
#include "agent/index/index_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/index/cycle_fixture.h"
#include "agent/testing/log_capture.h"
#include "db/folders.h"
#include "db/index_fixture.h"
#include "db/tags.h"
#include "scan/library_walk.h"
#include "scan/runtime.h"
#include "scan/testing/ocr_models.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

// Real folders, a real index and the real watcher, cycles run one by one.
class CycleTest : public CycleFixture {
 protected:
  // Creates the directory, registers it, and returns a FolderRow built from the new id and the
  // path, with 0 as its third field; a failed add is only recorded by EXPECT_TRUE and does not
  // stop the test.
  db::FolderRow add_folder(const fs::path& path) {
    fs::create_directories(path);
    auto id = db::add_folder(conn, path);
    EXPECT_TRUE(id);
    return {*id, path.string(), 0};
  }
  // Returns -1 when no row has exactly that path, so tests read -1 as "not in the index".
  int64_t id_of(const fs::path& p) {
    return conn.query_int64("SELECT id FROM photo WHERE path = ?1", std::vector<db::SqlValue>{p.string()})
        ->value_or(-1);
  }
  // The default text is no image, so the index pass records one scan_error per such file, which
  // the tests below count.
  static void write(const fs::path& path, std::string_view text = "not decodable") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Matches by prefix, so a message like "walked" also matches the line that carries its fields
  // after it.
  std::vector<std::string> lines(const std::string& message) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.starts_with(message)) out.push_back(line);
    return out;
  }
};

TEST_F(CycleTest, AppliesWhatTheWatcherReports) {
  const fs::path lib = dir.path() / "lib";
  const auto folder = add_folder(lib);
  const auto inner = add_folder(lib / "inner");
  write(lib / "old" / "1.jpg");
  write(lib / "old" / "2.jpg");
  write(lib / "kept.jpg");
  ASSERT_TRUE(cycle(true));
  ASSERT_EQ(count("SELECT count(*) FROM photo"), 3);

  // A directory arriving whole, one leaving whole, a file in a nested library
  // folder, and what is never indexed: hidden directories and non-photos.
  write(dir.path() / "staging" / "new" / "a.jpg");
  write(dir.path() / "staging" / "new" / "deeper" / "b.jpg");
  fs::rename(dir.path() / "staging" / "new", lib / "new");
  fs::remove_all(lib / "old");
  write(lib / "inner" / "c.jpg");
  write(lib / ".hidden" / "d.jpg");
  write(lib / "notes.txt");
  // Every change, including those that must be ignored, is waited for, so that the cycle below
  // sees all of them at once.
  for (const fs::path& p : {lib / "new", lib / "old", lib / "inner" / "c.jpg", lib / ".hidden", lib / "notes.txt"})
    wait_for_change(p);
  // Counted before the cycle, so the check below shows the cycle added no walk.
  const size_t walks = lines("walked").size();
  ASSERT_TRUE(cycle(false));

  // Four rows: kept.jpg, new/a.jpg, new/deeper/b.jpg and inner/c.jpg; the two under old are gone,
  // and neither the hidden file nor notes.txt counts.
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 4);
  for (const fs::path& p : {lib / "kept.jpg", lib / "new" / "a.jpg", lib / "new" / "deeper" / "b.jpg"})
    EXPECT_EQ(count("SELECT folder_id FROM photo WHERE path = '" + p.string() + "'"), folder.id) << p;
  EXPECT_EQ(count("SELECT folder_id FROM photo WHERE path = '" + (lib / "inner" / "c.jpg").string() + "'"), inner.id)
      << "only the innermost folder takes it";
  EXPECT_THAT(lines("changes applied"),
              Contains("changes applied path=" + inner.path +
                       R"( paths=1 report={"added":1,"unchanged":0,"modified":0,"moved":0,"removed":0,"placeholders":0,"unreadable":0})"));
  EXPECT_EQ(lines("walked").size(), walks) << "a watched folder is not walked for its changes";

  // Something written into the hidden directory: no change to apply at all.
  write(lib / ".hidden" / "e.jpg");
  // Events come in order, so once marker.jpg is seen, any event for e.jpg would already be in the
  // set.
  write(lib / "marker.jpg");
  wait_for_change(lib / "marker.jpg");
  // The watcher thread fills the set, so it is read under its mutex.
  std::lock_guard lock(watch.changes->mutex);
  EXPECT_FALSE(watch.changes->paths.contains(lib / ".hidden" / "e.jpg"));
}

TEST_F(CycleTest, AThousandChangesWakeOnceAndAreAppliedTogether) {
  const fs::path lib = dir.path() / "lib";
  add_folder(lib);
  write(lib / "read.jpg");
  ASSERT_TRUE(cycle(true));
  // Drains the wakes left by the first cycle, so that only the burst below is counted.
  while (wake.second.try_recv()) {
  }

  {
    std::ifstream in(lib / "read.jpg");  // reading a photo changes nothing
    std::string text;
    in >> text;
  }
  for (int i = 0; i < 1000; ++i) write(lib / ("IMG_" + std::to_string(i) + ".jpg"));
  // Events come in order: once the last is in, all are.
  wait_for_change(lib / "IMG_999.jpg");
  // All 1000 writes must reach the indexer as a single FileChanges wake.
  size_t wakes = 0;
  while (auto w = wake.second.try_recv()) {
    EXPECT_EQ(*w, IndexerWake::FileChanges);
    ++wakes;
  }
  EXPECT_EQ(wakes, 1u);
  ASSERT_TRUE(cycle(false));
  // 1001 rows: read.jpg plus the 1000 new files. The report's paths=1000 also shows that reading
  // read.jpg added no path.
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 1001);
  EXPECT_THAT(lines("changes applied"),
              Contains("changes applied path=" + lib.string() +
                       R"( paths=1000 report={"added":1000,"unchanged":0,"modified":0,"moved":0,"removed":0,"placeholders":0,"unreadable":0})"));
}

TEST_F(CycleTest, AFolderReachedThroughALinkKeepsItsOwnPath) {
  write(dir.path() / "real" / "a.jpg");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  add_folder(dir.path() / "link");
  ASSERT_TRUE(cycle(true));
  write(dir.path() / "real" / "b.jpg");
  // The change is made through the real directory but waited for under the linked path the folder
  // was added with.
  wait_for_change(dir.path() / "link" / "b.jpg");
  ASSERT_TRUE(cycle(false));
  EXPECT_NE(id_of(dir.path() / "link" / "b.jpg"), -1);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE path LIKE '%/real/%'"), 0);
}

TEST_F(CycleTest, AFolderThatComesBackIsWatchedAndWalkedWhole) {
  const fs::path lib = dir.path() / "lib";
  add_folder(lib);
  write(lib / "a.jpg");
  ASSERT_TRUE(cycle(true));
  // The folder leaves while it is watched; its rows stay, and nothing is logged as unreachable
  // because only walks report that.
  fs::rename(lib, dir.path() / "away");
  wait_for_change(lib);
  ASSERT_TRUE(cycle(false));
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 1) << "a folder away keeps its rows";
  EXPECT_THAT(lines("folder is not reachable"), ::testing::IsEmpty()) << "only walks report it";

  write(dir.path() / "away" / "b.jpg");  // unseen: nothing watches it now
  // The watcher saw nothing of b.jpg, so finding it below shows the returning folder was walked
  // whole.
  fs::rename(dir.path() / "away", lib);
  const size_t walked = lines("walked").size();
  ASSERT_TRUE(cycle(false));
  // Two "watching" lines: one from the first cycle and one when the folder came back.
  EXPECT_EQ(lines("watching").size(), 2u);
  EXPECT_EQ(lines("walked").size(), walked + 1) << "fresh: walked whole";
  EXPECT_NE(id_of(lib / "b.jpg"), -1);
}

// A drive unplugged before its photos were indexed: they wait for it, and
// the passes go on with the rest of the library meanwhile.
TEST_F(CycleTest, PhotosOfAFolderAwayWaitWithoutHoldingUpTheRest) {
  const fs::path drive = dir.path() / "drive", home = dir.path() / "home";
  add_folder(drive);
  add_folder(home);
  for (int i = 0; i < 80; ++i) write(drive / (std::to_string(i) + ".jpg"));
  const auto folders = *db::list_folders(conn);
  // Walks each folder without an index pass, so all 80 drive photos have rows with indexed_at
  // still NULL.
  for (const db::FolderRow& folder : folders)
    if (auto walk = scan::walk_library_folder(conn, folder, folders)) scan::finish_folder_walk(conn, *walk);
  ASSERT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at IS NULL"), 80);

  fs::rename(drive, dir.path() / "unplugged");
  write(home / "new.jpg");
  ASSERT_TRUE(cycle(true));
  ASSERT_TRUE(cycle(false));
  EXPECT_EQ(count("SELECT count(*) FROM scan_error WHERE photo_id = " + std::to_string(id_of(home / "new.jpg"))), 1)
      << "the index pass reached the photo at home";
  // 81 = 80 drive photos + new.jpg, whose failed read leaves its indexed_at NULL, as the count
  // shows.
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at IS NULL"), 81);
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 1) << "nothing recorded against the drive's photos";

  fs::rename(dir.path() / "unplugged", drive);
  ASSERT_TRUE(cycle(false));
  // 81 errors: new.jpg and each of the 80 drive photos, all undecodable, once the drive is back.
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 81) << "once back, the drive's photos are read";
}

TEST_F(CycleTest, LostEventsWalkEveryFolder) {
  const fs::path lib = dir.path() / "lib";
  add_folder(lib);
  ASSERT_TRUE(cycle(true));
  write(lib / "unreported.jpg");
  wait_for_change(lib / "unreported.jpg");
  {
    std::lock_guard lock(watch.changes->mutex);
    // Clearing the paths leaves the overflow as the only way the cycle can learn of the file.
    watch.changes->paths.clear();  // as if the kernel had dropped it
  }
  watch.system->inject_overflow();
  // The overflow is handled on the watcher's thread, so the test polls, for up to 20 seconds,
  // until the lost flag is set.
  for (const auto until = std::chrono::steady_clock::now() + 20s; !watch.changes->lost && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(cycle(false));
  EXPECT_THAT(log.lines(), Contains("the watcher lost events, walking every folder"));
  EXPECT_NE(id_of(lib / "unreported.jpg"), -1);
}

TEST_F(CycleTest, APhotoMovedBetweenFoldersKeepsItsRowAndTags) {
  struct Case {
    std::string from, to;
    bool walk_all;
  };
  // Moves go both ways in name order (a to b, b2 to a2), each once by a full walk and once by the
  // watcher. Every case uses new folder names, because folders from earlier cases stay registered.
  for (const Case& c : {Case{"a", "b", true}, Case{"b2", "a2", true}, Case{"a3", "b3", false}, Case{"b4", "a4", false}}) {
    SCOPED_TRACE(c.from + " to " + c.to + (c.walk_all ? " by a full walk" : " by the watcher"));
    const fs::path from = dir.path() / c.from, to = dir.path() / c.to;
    add_folder(from);
    const auto to_folder = add_folder(to);
    write(from / "beach.jpg");
    ASSERT_TRUE(cycle(true));
    const int64_t photo = id_of(from / "beach.jpg");
    ASSERT_NE(photo, -1);
    ASSERT_TRUE(db::tag_photo(conn, photo, "holiday"));

    fs::rename(from / "beach.jpg", to / "beach.jpg");
    // The watcher case needs both the leaving and the arriving event in hand before the cycle, so
    // the two can be paired as one move.
    if (!c.walk_all) {
      wait_for_change(from / "beach.jpg");
      wait_for_change(to / "beach.jpg");
    }
    ASSERT_TRUE(cycle(c.walk_all));
    // The same id proves the row was moved, not deleted and added again, so its tag stays.
    EXPECT_EQ(id_of(to / "beach.jpg"), photo);
    EXPECT_EQ(count("SELECT folder_id FROM photo WHERE id = " + std::to_string(photo)), to_folder.id);
    EXPECT_EQ(db::tags_of_photo(conn, photo)->size(), 1u);
  }
}

TEST_F(CycleTest, StopInTheFolderLoopRunsNoPass) {
  const fs::path lib = dir.path() / "lib";
  add_folder(lib);
  write(lib / "a.jpg");
  // The stop is set before the cycle: the cycle still succeeds but leaves the phase at Walking,
  // adds no photo row and logs no "indexed" line.
  control.set_stop();
  ASSERT_TRUE(cycle(true));
  EXPECT_EQ(phase.get(), Phase::Walking);
  EXPECT_EQ(count("SELECT count(*) FROM photo"), 0);
  EXPECT_THAT(log.lines(), Not(Contains(::testing::StartsWith("indexed"))));
}

TEST_F(CycleTest, ThePhaseFollowsTheSteps) {
  const fs::path lib = dir.path() / "lib";
  add_folder(lib);
  write(lib / "a.jpg");
  // Read on the indexer's own thread, as each step logs.
  std::vector<std::pair<std::string, Phase>> seen;
  // The callback reads the phase at each log line, as the step logs it.
  watch_log([&](LogLevel, std::string_view, std::string_view message, const std::vector<LogField>&) {
    seen.emplace_back(std::string(message), phase.get());
  });
  ASSERT_TRUE(cycle(true));
  // Removes the callback before `seen`, a local captured by reference, goes out of scope.
  watch_log(nullptr);
  EXPECT_THAT(seen, Contains(std::pair<std::string, Phase>{"walked", Phase::Walking}));
  EXPECT_THAT(seen, Contains(std::pair<std::string, Phase>{"indexed", Phase::Indexing}));
}

TEST_F(CycleTest, NamesPlacesWhenAPlacesFolderIsGiven) {
  const fs::path lib = dir.path() / "lib";
  add_folder(lib);
  write(lib / "a.jpg");
  config.places = dir.path() / "places";
  fs::create_directories(*config.places);
  std::ofstream(*config.places / "BUILD") << "places.tsv test\n";
  // One place near Paris; the photo's position set below is about 0.01 degrees away from it.
  std::ofstream(*config.places / "places.tsv") << "48.85\t2.35\tParis\t\t\tFrance\t2000000\tPPLC\tEurope/Paris\n";
  ASSERT_TRUE(cycle(true));
  // The position is set after the first cycle, so it is the second cycle that names the place.
  exec("UPDATE photo SET gps_lat = 48.86, gps_lon = 2.34");
  ASSERT_TRUE(cycle(false));
  EXPECT_EQ(count("SELECT count(*) FROM photo_place WHERE town = 'Paris' AND zone = 'Europe/Paris'"), 1);
  EXPECT_THAT(log.lines(), Contains("named where photos were taken named=1"));
}

TEST_F(CycleTest, AnIndexErrorFailsTheCycle) {
  // With the table gone and a places folder given, the cycle must fail with an error naming the
  // table.
  exec("DROP TABLE photo_place");
  config.places = dir.path() / "places";
  add_folder(dir.path() / "lib");
  auto failed = cycle(true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), ::testing::HasSubstr("photo_place"));
}

// Only photos that lack an embedding and whose index pass did not fail go
// back to the index pass; other passes' failures do not hold a photo back.
TEST_F(CycleTest, PhotosWithoutAnEmbeddingAreRequeuedUnlessTheirIndexPassFailed) {
  struct Case {
    std::string name;
    std::optional<int64_t> embedded_at;
    std::string failed_pass;  // empty: none
    bool requeued;
  };
  // a has no embedding and no failure; b is embedded; c's index pass failed; d only failed the
  // text pass, which does not hold it back.
  const std::vector<Case> cases = {
      {"a.jpg", std::nullopt, "", true},
      {"b.jpg", 7, "", false},
      {"c.jpg", std::nullopt, "index", false},
      {"d.jpg", std::nullopt, "text", true},
  };
  const int64_t folder = add_folder(dir.path() / "lib").id;
  for (const Case& c : cases) {
    // Every row has indexed_at = 5, so each counts as indexed before the requeue.
    exec("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, indexed_at, "
         "embedded_at) VALUES (" + std::to_string(folder) + ", '/lib/" + c.name + "', '" + c.name +
         "', 'jpg', 1, 0, 0, 5, " + (c.embedded_at ? std::to_string(*c.embedded_at) : "NULL") + ")");
    if (!c.failed_pass.empty())
      exec("INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES (last_insert_rowid(), '" +
           c.failed_pass + "', 'broken', 1)");
  }
  // Two awaiting: a and d.
  EXPECT_EQ(*count_awaiting_embedding(conn), 2);
  EXPECT_EQ(*requeue_for_embedding(conn), 2);
  for (const Case& c : cases)
    EXPECT_EQ(count("SELECT indexed_at IS NULL FROM photo WHERE name = '" + c.name + "'"), c.requeued) << c.name;
  // Once sent back, their indexed_at is NULL, so they no longer count as awaiting an embedding.
  EXPECT_EQ(*count_awaiting_embedding(conn), 0) << "sent back, they wait for the index pass itself";
}

// The text step loads the engine for its own step: a recogniser and key list
// that are no pair skip the pass and mark nothing, so the photo is read once
// the right files are there.
TEST_F(CycleTest, TheTextStepSkipsAPairThatDoesNotMatchAndReadsWithTheRealModels) {
  scan::testing::load_test_runtime();
  scan::set_runtime_folder(fs::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path());
  const fs::path lib = dir.path() / "lib";
  add_folder(lib);
  scan::testing::render_text(lib / "sign.png", "640x100", "Beach 2024 photo");
  fs::create_directories(config.models);
  scan::testing::write_stand_in(config.models / scan::kTextDetectorFile, "detector");
  // A recogniser with 10 classes against a dictionary of 6625 keys, a mismatch the expected log
  // line states.
  scan::testing::write_stand_in(config.models / scan::kTextRecogniserFile, "recogniser", {"10", "1:0.9"});
  fs::copy_file(scan::testing::kRealOcrModels / "ppocr_keys_v1.txt", config.models / scan::kCharacterDictionaryFile);

  ASSERT_TRUE(cycle(true));
  EXPECT_THAT(lines("skipping the text pass"),
              ::testing::ElementsAre("skipping the text pass reason=the model has 10 classes and the dictionary "
                                     "has 6625: they are not a pair"));
  // After the skip the phase is left at Reading, and the photo stays indexed but not texted, with
  // no error recorded.
  EXPECT_EQ(phase.get(), Phase::Reading);
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at IS NOT NULL AND texted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0);
  EXPECT_TRUE(lines("read text").empty());

  fs::remove_all(config.models);
  // With matching models in place, the next cycle reads the rendered text into photo_text.
  scan::testing::put_real_ocr_models(config.models);
  ASSERT_TRUE(cycle(false));
  EXPECT_THAT(lines("read text"), ::testing::ElementsAre(::testing::StartsWith("read text report=")));
  EXPECT_EQ(conn.query_text("SELECT text FROM photo_text")->value_or(""), "Beach 2024 photo");
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE texted_at IS NOT NULL"), 1);
}

}  // namespace
}  // namespace morvel::agent
