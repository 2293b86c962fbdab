/*
 * Tests that drive the folder, library and indexing-control branches through HandlerTest's call
 * helpers against a temporary index. Each test checks the answer and then the side effects the
 * branch leaves behind: stored settings, upkeep jobs and indexer wakes drained from their queues,
 * and events published to clients. MORVEL_FREE_DISK sets the free disk space that library and
 * compact see. The FetchModels fixture swaps in model hooks whose fetch blocks on a promise, so a
 * download stays running until TearDown releases it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "agent/upkeep/library.h"
#include "agent/testing/handler_fixture.h"
#include "agent/testing/log_capture.h"
#include "db/settings.h"
#include "db/space.h"
#include "proto/results.h"

namespace morvel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using proto::Json;
namespace fs = std::filesystem;

class Folders : public testing::HandlerTest {
 protected:
  // Environment variables are process-wide, so the override is cleared here or later tests would
  // see the same free space.
  void TearDown() override { ::unsetenv("MORVEL_FREE_DISK"); }
  fs::path make_dir(const std::string& name) {
    fs::path p = dir.path() / name;
    fs::create_directories(p);
    return p;
  }
  // On failure this records a test failure and returns -1.
  int64_t add(const fs::path& p) {
    auto r = call("addFolder", {{"path", p.string()}});
    EXPECT_TRUE(r) << r.error().text();
    return r ? (*r)["id"].get<int64_t>() : -1;
  }
  // Each row gets a distinct path under /p/<folder>/ while all share the name x.jpg.
  void photo_in(int64_t folder, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(rw.execute("INSERT INTO photo (folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at) "
                             "VALUES (?1, ?2, 'x.jpg', 'jpg', 1, 0, 0)",
                             std::vector<db::SqlValue>{folder, "/p/" + std::to_string(folder) + "/" +
                                                                   std::to_string(i) + ".jpg"}));
    }
  }
  
};

TEST_F(Folders, AddFolderRefusesWhatIsNoAbsoluteFolder) {
  std::ofstream(dir.path() / "file.jpg") << "x";
  const std::string file = (dir.path() / "file.jpg").string();
  const std::string missing = (dir.path() / "missing").string();
  // A folder that is there, followed by a NUL and more: not that folder.
  const std::string cut = dir.path().string() + std::string("\0/more", 6);
  struct Case {
    std::string path, error;
  };
  // The empty path is not absolute, so its error begins with a space, because the message is the
  // path as sent followed by the text.
  for (const Case& c : std::vector<Case>{{file, file + " is not a folder"},
                                         {missing, missing + " is not a folder"},
                                         {cut, cut + " is not a folder"},
                                         {"photos", "photos is not an absolute path"},
                                         {"", " is not an absolute path"}}) {
    EXPECT_EQ(error("addFolder", {{"path", c.path}}), c.error);
  }
  // No refusal stored a folder or woke the indexer.
  EXPECT_EQ(ok_text("folders"), "[]");
  EXPECT_THAT(drain_wakes(), IsEmpty());
}

TEST_F(Folders, OneFolderHasOneSpellingAndLinksStayUnresolved) {
  testing::LogCapture log("morvel_agent");
  fs::path lib = make_dir("lib");
  make_dir("lib/sub");
  int64_t id = add(lib);
  // Trailing slash, doubled slash, "./sub/.." and "x/../lib" all normalise to lib, so each returns
  // the first id.
  for (const std::string& other : {lib.string() + "/", lib.string() + "//", lib.string() + "/./sub/..",
                                   (dir.path() / "x" / ".." / "lib").string()}) {
    make_dir("x");
    EXPECT_EQ(add(other), id) << other;
  }
  // The link path is stored as it is rather than resolved, so it becomes a second folder.
  fs::create_directory_symlink(lib, dir.path() / "link");
  int64_t linked = add(dir.path() / "link");
  EXPECT_NE(linked, id);

  auto listed = call("folders");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Json::parse(R"([{"id":)" + std::to_string(id) + R"(,"path":")" + lib.string() + R"("},{"id":)" +
                                 std::to_string(linked) + R"(,"path":")" + (dir.path() / "link").string() + R"("}])"));
  // Six wakes means one per add call (1 + 4 + 1), so even an add that returned an existing id
  // still wakes the indexer.
  EXPECT_THAT(drain_wakes(), ElementsAre(IndexerWake::LookAgain, IndexerWake::LookAgain, IndexerWake::LookAgain,
                                         IndexerWake::LookAgain, IndexerWake::LookAgain, IndexerWake::LookAgain));
  auto added = log.with_message("folder added");
  ASSERT_FALSE(added.empty());
  // The path is logged as a quoted text field; the id is logged bare.
  EXPECT_EQ(added[0].field("path"), "\"" + lib.string() + "\"");
  EXPECT_EQ(added[0].field("id"), std::to_string(id));
}

TEST_F(Folders, RemovingHidesQueuesAndPublishesOnce) {
  int64_t id = add(make_dir("lib"));
  photo_in(id, 3);
  drain_wakes();

  EXPECT_EQ(ok_text("removeFolder", {{"id", id}}), R"({"removed":)" + std::to_string(id) + "}");
  EXPECT_THAT(hidden_folder_ids(*services.upkeep), ElementsAre(id));
  EXPECT_THAT(drain_jobs(), ElementsAre(UpkeepJob::remove_folder(id)));
  EXPECT_THAT(drain_wakes(), ElementsAre(IndexerWake::LookAgain));
  auto lines = published();
  ASSERT_EQ(lines.size(), 1u);
  // The fixture has no thumbnail measurement and no cap, hence null and 0.
  EXPECT_EQ(lines[0], R"({"event":"library","data":{"removing":[{"id":)" + std::to_string(id) + R"(,"path":")" +
                              (dir.path() / "lib").string() + R"(","photos":3}],"thumbnailBytes":null,"thumbnailCap":0}})");

  // Again: the same answer, and nothing else happens.
  EXPECT_EQ(ok_text("removeFolder", {{"id", id}}), R"({"removed":)" + std::to_string(id) + "}");
  // A second removal finds the folder known but already marked, so it only repeats the answer.
  EXPECT_THAT(drain_jobs(), IsEmpty());
  EXPECT_THAT(published(), IsEmpty());
  EXPECT_THAT(drain_wakes(), IsEmpty());

  // An id no folder ever had is an error, not a removal.
  EXPECT_EQ(error("removeFolder", {{"id", 999}}), "no folder has the id 999");
  EXPECT_THAT(drain_jobs(), IsEmpty());
}

// From the moment removeFolder answers, the folder's photos are gone to every
// client read and write, as they are to search, though housekeeping has not
// deleted their rows yet.
TEST_F(Folders, APhotoOfAFolderBeingRemovedIsNoPhotoToAnyMethod) {
  const int64_t id = add(make_dir("lib"));
  photo_in(id, 1);
  const int64_t photo = rw.query_int64("SELECT id FROM photo")->value_or(-1);
  EXPECT_EQ(ok("photo", {{"id", photo}})["name"], "x.jpg");
  const int64_t memory = ok("createCollection", {{"name", "Trip"}, {"ids", Json::array()}})["id"];

  ASSERT_TRUE(call("removeFolder", {{"id", id}}));
  EXPECT_EQ(ok("photo", {{"id", photo}}), Json(nullptr));
  EXPECT_EQ(ok("photoDetails", {{"id", photo}}), Json(nullptr));
  EXPECT_EQ(error("tagPhoto", {{"id", photo}, {"name", "beach"}}), "no such photo");
  EXPECT_EQ(ok("addToCollection", {{"id", memory}, {"ids", {photo}}}), (Json{{"added", 0}}));
  EXPECT_EQ(error("tagPhoto", {{"id", photo + 100}, {"name", "beach"}}), "no such photo") << "a photo never there";
}

TEST_F(Folders, LibraryShowsFoldersRemovalsSpaceAndTheCache) {
  int64_t a = add(make_dir("a")), b = add(make_dir("b")), gone = add(make_dir("c"));
  photo_in(a, 2);
  photo_in(gone, 1);
  ASSERT_TRUE(call("removeFolder", {{"id", gone}}));
  services.upkeep->thumbnail_bytes = 1234;
  services.upkeep->thumbnail_cap = 200000000;
  ::setenv("MORVEL_FREE_DISK", "777", 1);

  auto reply = call("library");
  ASSERT_TRUE(reply) << reply.error().text();
  auto stats = db::space_stats(ro).value();
  const std::string root = dir.path().string();
  // Folder b is listed with 0 photos, and the removed folder appears only under "removing". The
  // file and free byte counts are pages times page size.
  EXPECT_EQ(reply->dump(), Json::parse(R"({"folders":[{"id":)" + std::to_string(a) + R"(,"path":")" + root +
                                       R"(/a","photos":2},{"id":)" + std::to_string(b) + R"(,"path":")" + root +
                                       R"(/b","photos":0}],"removing":[{"id":)" + std::to_string(gone) +
                                       R"(,"path":")" + root + R"(/c","photos":1}],"space":{"available":777,"compact":null,)" +
                                       R"("fileBytes":)" + std::to_string(stats.page_size * stats.page_count) +
                                       R"(,"freeBytes":)" + std::to_string(stats.page_size * stats.freelist_count) +
                                       R"(,"incremental":true},"thumbnailBytes":1234,"thumbnailCap":200000000})")
                               .dump());
}

TEST_F(Folders, ThumbnailCapBelowTheMinimumIsRefused) {
  const std::string refusal = "a thumbnail cache smaller than 100000000 bytes is refused";
  struct Case {
    uint64_t bytes;
    bool accepted;
  };
  // The order of cases matters: the value stored last is 100000000, from the second case, and the
  // two refusals after it must leave that in place.
  for (const Case& c : std::vector<Case>{{0, true}, {100000000, true}, {99999999, false}, {1, false}}) {
    drain_jobs();
    auto r = call("setThumbnailCap", {{"bytes", c.bytes}});
    if (!c.accepted) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().text(), refusal);
      EXPECT_THAT(drain_jobs(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(r) << c.bytes << ": " << r.error().text();
    EXPECT_EQ(*r, Json({{"thumbnailCap", c.bytes}}));
    EXPECT_EQ(stored(db::kThumbnailsCap), std::to_string(c.bytes));
    EXPECT_EQ(services.upkeep->thumbnail_cap.load(), c.bytes);
    EXPECT_THAT(drain_jobs(), ElementsAre(UpkeepJob::housekeeping()));
  }
  EXPECT_EQ(stored(db::kThumbnailsCap), "100000000");  // the refusals changed nothing
}

TEST_F(Folders, FacesOnOffAndForgetting) {
  int64_t f = add(make_dir("lib"));
  photo_in(f, 1);
  exec("INSERT INTO face_group (id, name) VALUES (1, 'Ann')");
  // The result is one face in one photo, in a group that has a name, so facesFound reports one of
  // each.
  exec("INSERT INTO photo_face (photo_id, x, y, width, height, score, codes, scale, group_id) "
       "SELECT id, 0, 0, 1, 1, 1.0, x'01', 1.0, 1 FROM photo");
  drain_wakes();
  EXPECT_EQ(ok_text("facesFound"), R"({"named":1,"photos":1})");

  EXPECT_EQ(ok_text("setFaces", {{"on", true}, {"forget", false}}), R"({"facesOn":true})");
  EXPECT_EQ(stored(db::kFacesFind), "1");
  EXPECT_THAT(drain_wakes(), ElementsAre(IndexerWake::LookAgain));

  EXPECT_EQ(ok_text("setFaces", {{"on", false}, {"forget", false}}), R"({"facesOn":false})");
  EXPECT_EQ(stored(db::kFacesFind), "0");
  // Turning faces off without forget keeps the faces and publishes nothing.
  EXPECT_EQ(ok_text("facesFound"), R"({"named":1,"photos":1})");  // kept
  EXPECT_THAT(published(), IsEmpty());

  EXPECT_EQ(ok_text("setFaces", {{"on", false}, {"forget", true}}), R"({"facesOn":false})");
  EXPECT_EQ(ok_text("facesFound"), R"({"named":0,"photos":0})");
  // Forgetting publishes the emptied name list, and turning faces off sends no wake.
  EXPECT_THAT(published(), ElementsAre(R"({"event":"logNames","data":{"names":[]}})"));
  EXPECT_THAT(drain_wakes(), IsEmpty());
}

TEST_F(Folders, CompactNeedsTheReserveOnTopOfTwiceTheLiveSize) {
  // SQLite applies a changed auto_vacuum mode to an existing file only after VACUUM.
  exec("PRAGMA auto_vacuum = NONE; VACUUM");  // an index from before incremental freeing
  auto s = db::space_stats(ro).value();
  // For example, with 4096-byte pages, 100 pages and 10 free: 500,000,000 + 2 × 4096 × 90 =
  // 500,737,280.
  const uint64_t needs = 500000000 + 2 * s.page_size * (s.page_count - s.freelist_count);

  ::setenv("MORVEL_FREE_DISK", std::to_string(needs - 1).c_str(), 1);
  EXPECT_EQ(ok_text("compact"), R"({"available":)" + std::to_string(needs - 1) + R"(,"needs":)" + std::to_string(needs) +
                               R"(,"reason":"disk","started":false})");
  // A refusal for disk leaves the write gate open and queues nothing.
  EXPECT_FALSE(services.upkeep->write_gate->is_closed());
  EXPECT_THAT(drain_jobs(), IsEmpty());

  ::setenv("MORVEL_FREE_DISK", std::to_string(needs).c_str(), 1);
  EXPECT_EQ(ok_text("compact"), R"({"started":true})");
  EXPECT_TRUE(services.upkeep->write_gate->is_closed());
  EXPECT_EQ(cleanup_status(*services.upkeep), CleanupKind::Compacting);
  EXPECT_THAT(drain_jobs(), ElementsAre(UpkeepJob::compact()));
  // Already recorded: the same answer, no second job.
  EXPECT_EQ(ok_text("compact"), R"({"started":true})");
  EXPECT_THAT(drain_jobs(), IsEmpty());
}

TEST_F(Folders, CompactIsRefusedWhenItCannotHappen) {
  exec("PRAGMA auto_vacuum = NONE; VACUUM");
  ::setenv("MORVEL_FREE_DISK", "999999999999", 1);
  // Upkeep has stopped: the gate must not stay closed for a job nobody runs.
  stop_upkeep(*services.upkeep);
  EXPECT_EQ(error("compact"), "compacting could not be queued, upkeep has stopped");
  // The gate stays open and the status stays Idle after the refusal.
  EXPECT_FALSE(services.upkeep->write_gate->is_closed());
  EXPECT_EQ(cleanup_status(*services.upkeep), CleanupKind::Idle);

  // An index that frees space by itself (as new ones do) needs no compacting.
  exec("PRAGMA auto_vacuum = INCREMENTAL; VACUUM");
  EXPECT_EQ(error("compact"), "this library already frees space by itself");
}

TEST_F(Folders, IndexingControlRescanPauseResumeAndPace) {
  // The status hook is replaced so that status reflects IndexControl's flag and pace.
  services.indexing_status = [this](db::Connection&) -> Result<Json> {
    IndexingStatus s;
    s.paused = services.control->is_paused();
    s.pace = pace_name(services.control->current_pace());
    return proto::indexing_status_json(s);
  };
  EXPECT_EQ(ok_text("rescan"), R"({"queued":true})");
  EXPECT_THAT(drain_wakes(), ElementsAre(IndexerWake::WalkAll));

  EXPECT_EQ(ok_text("pause"), R"({"paused":true})");
  EXPECT_EQ(call("status")->at("paused"), true);
  EXPECT_EQ(ok_text("resume"), R"({"paused":false})");
  EXPECT_EQ(call("status")->at("paused"), false);

  struct Case {
    bool on_battery, interacting;
    std::string pace;
  };
  for (const Case& c : std::vector<Case>{{false, false, "full"}, {true, false, "gentle"}, {true, true, "yield"},
                                         {false, true, "yield"}}) {
    EXPECT_EQ(ok_text("conditions", {{"onBattery", c.on_battery}, {"interacting", c.interacting}}),
              R"({"pace":")" + c.pace + R"("})");
    EXPECT_EQ(call("status")->at("pace"), c.pace);
  }
}

class FetchModels : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    services.models.model_group = [](std::string_view name, const fs::path&) -> std::optional<ModelGroupInfo> {
      // In the test answers below, speech is missing 4200 bytes, text counts as already present,
      // and any other name is unknown.
      if (name == "speech") return ModelGroupInfo{"speech", true, false, 4200};
      if (name == "text") return ModelGroupInfo{"text", true, true, 0};
      if (name == "voice") return ModelGroupInfo{"voice", false, false, 10};
      return std::nullopt;
    };
    services.models.runtime_library_present = [this] { return runtime; };
    // The fetch reports its group, then blocks until released, which keeps the group in the
    // download set for the test's duration.
    services.models.fetch_models = [this](const ModelFetch& job) {
      fetched.set_value(job.group);
      release.wait();
    };
  }
  void TearDown() override {
    release_fetch.set_value();
    // The fetch thread takes its group out of the set once it is released.
    for (int i = 0; i < 500 && is_downloading(*services.downloads, "speech"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(is_downloading(*services.downloads, "speech"));
    Folders::TearDown();
  }
  bool runtime = true;
  std::promise<std::string> fetched;
  std::promise<void> release_fetch;
  std::shared_future<void> release = release_fetch.get_future().share();
};

TEST_F(FetchModels, OneFetchPerGroupAtATime) {
  EXPECT_EQ(ok_text("fetchModels", {{"bundle", "speech"}}), R"({"bytes":4200,"started":true})");
  EXPECT_EQ(fetched.get_future().get(), "speech");
  // The first fetch is still blocked, so a second request for the same group answers "running".
  EXPECT_EQ(ok_text("fetchModels", {{"bundle", "speech"}}), R"({"reason":"running","started":false})");
  EXPECT_EQ(ok_text("fetchModels", {{"bundle", "text"}}), R"({"reason":"present","started":false})");
}

TEST_F(FetchModels, UnknownGroupsAndAMissingRuntimeAreErrors) {
  // The lookup compares names exactly, so "Voice" does not match "voice".
  EXPECT_EQ(error("fetchModels", {{"bundle", "Voice"}}), "no such model bundle: Voice");
  runtime = false;
  EXPECT_EQ(error("fetchModels", {{"bundle", "speech"}}), "there is no inference runtime, so a model cannot be used");
  // The runtime check comes before begin_model_download, so the refused request left no download
  // entry.
  EXPECT_FALSE(is_downloading(*services.downloads, "speech"));
}

}  // namespace
}  // namespace morvel::agent
