// The indexing status over a real index: counts, fraction and completeness
// with and without the passes that can run, phase and pace, the model groups
// and the face-finding switch.
#include "agent/index/indexing_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/index_fixture.h"
#include "db/settings.h"
#include "proto/results.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

class IndexingStatusTest : public db::IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    fs::create_directories(models());
    sources.models = models();
    sources.control = control;
    sources.phase = phase;
    sources.downloads = downloads;
    sources.installing = installing;
    sources.upkeep = std::make_shared<Upkeep>();
    sources.runtime_library_present = [this] { return runtime; };
  }

  fs::path models() const { return dir.path() / "models"; }

  // Puts every file of the named groups in the models folder.
  void install(const std::vector<std::string>& groups) {
    for (const scan::ModelGroup& g : scan::model_groups())
      if (std::find(groups.begin(), groups.end(), g.name) != groups.end())
        for (const scan::ModelFile& f : g.files) std::ofstream(models() / std::string(f.name)) << "model";
  }

  // `total` photos, the first `indexed` of them indexed, and so on.
  void library(int total, int indexed, int texted, int faced) {
    for (int id = 1; id <= total; ++id) add_photo(id);
    exec("UPDATE photo SET indexed_at = 1 WHERE id <= " + std::to_string(indexed));
    exec("UPDATE photo SET texted_at = 1 WHERE id <= " + std::to_string(texted));
    exec("UPDATE photo SET faced_at = 1 WHERE id <= " + std::to_string(faced));
  }

  IndexingStatus status() {
    auto s = indexing_status(conn, sources);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : IndexingStatus{};
  }

  std::shared_ptr<IndexControl> control = std::make_shared<IndexControl>();
  std::shared_ptr<IndexPhase> phase = std::make_shared<IndexPhase>();
  std::shared_ptr<DownloadSet> downloads = std::make_shared<DownloadSet>();
  std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
  bool runtime = false;
  StatusSources sources;
};

TEST_F(IndexingStatusTest, AnEmptyLibraryIsCompleteAndIdle) {
  const IndexingStatus s = status();
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.fraction, 1.0f);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(s.pace, "full");
  EXPECT_FALSE(s.paused);
  EXPECT_FALSE(s.can_search_by_content);
  EXPECT_FALSE(s.can_run_models);
  EXPECT_FALSE(s.installing_models);
  EXPECT_FALSE(s.faces_on);
  EXPECT_EQ(s.cleanup, proto::Json({{"state", "idle"}}));

  // Every key of the record, in byte order, as the client reads it.
  const std::string json = proto::indexing_status_json(s).dump();
  EXPECT_EQ(json.rfind(R"({"canRunModels":false,"canSearchByContent":false,"cleanup":{"state":"idle"},)"
                      R"("complete":true,"embedded":0,"faced":0,"facesOn":false,"failed":0,"fraction":1.0,)"
                      R"("indexed":0,"installingModels":false,"models":[{"bytes":454367043,"fetching":false,)"
                      R"("id":"content","outstanding":454367043,"present":false},)",
                      0),
            0u)
      << json;
}

TEST_F(IndexingStatusTest, CountsAndFractionLeaveOutPassesThatCannotRun) {
  library(100, 100, 50, 0);
  add_photo(101);
  exec("UPDATE photo SET indexed_at = 1, embedded_at = 1 WHERE id = 101");
  exec("INSERT INTO scan_error (photo_id, pass, message, failed_at) VALUES (1, 'text', 'x', 0), (1, 'faces', 'y', 0), "
       "(2, 'index', 'z', 0)");
  IndexingStatus s = status();
  EXPECT_EQ(s.total, 101);
  EXPECT_EQ(s.indexed, 101);
  EXPECT_EQ(s.texted, 50);
  EXPECT_EQ(s.faced, 0);
  EXPECT_EQ(s.embedded, 1);
  EXPECT_EQ(s.failed, 2);  // photos, not failures
  // No text models: the text pass cannot run, so indexing alone counts.
  EXPECT_EQ(s.fraction, 1.0f);
  EXPECT_TRUE(s.complete);

  // Text models present, faces models present but finding faces off.
  install({"text", "faces"});
  s = status();
  EXPECT_FLOAT_EQ(s.fraction, (101.0f + 50.0f) / 202.0f);
  EXPECT_FALSE(s.complete);
  EXPECT_FALSE(s.faces_on);

  // Finding faces on: the faces pass counts as well, photo 1, which it gave
  // up on, as seen.
  ASSERT_TRUE(db::set_setting(conn, db::kFacesFind, "1"));
  s = status();
  EXPECT_TRUE(s.faces_on);
  EXPECT_FLOAT_EQ(s.fraction, (101.0f + 50.0f + 1.0f) / 303.0f);
  EXPECT_FALSE(s.complete);
}

TEST_F(IndexingStatusTest, FractionAndCompletenessFromTheCounts) {
  struct Case {
    db::LibraryTotals totals;  // photos and what each pass has still to do
    PassReadiness ready;
    float fraction;
    bool complete;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0}, {true, true}, 1.0f, true},
      {{100, 0, 50, 100, 0, 0}, {true, false}, 0.75f, false},
      {{100, 0, 50, 100, 0, 0}, {false, false}, 1.0f, true},
      {{100, 60, 100, 100, 0, 0}, {false, false}, 0.4f, false},
      // Work a pass did before its models went away does not count either.
      {{100, 60, 50, 50, 0, 0}, {false, false}, 0.4f, false},
      {{100, 60, 50, 50, 0, 0}, {true, false}, 0.45f, false},
      {{100, 60, 50, 50, 0, 0}, {false, true}, 0.45f, false},
      {{100, 0, 0, 0, 0, 0}, {true, true}, 1.0f, true},
      // A photo a pass gave up on counts as handled by that pass.
      {{93, 5, 93, 93, 93, 5, 5, 5, 5}, {false, false}, 1.0f, true},
      {{93, 5, 93, 93, 93, 5, 5, 5, 5}, {true, true}, (93.0f + 5 + 5) / 279.0f, false},
      {{100, 5, 10, 100, 0, 8, 5, 10, 0}, {true, false}, 1.0f, true},
      {{100, 5, 5, 100, 0, 2, 2, 2, 0}, {true, false}, 0.97f, false},
      // Counts that contradict each other are held inside [0, 1].
      {{10, 20, 0, 0, 0, 0}, {false, false}, 0.0f, false},
      {{10, -5, 0, 0, 0, 0}, {false, false}, 1.0f, true},
  };
  for (const Case& c : cases) {
    const Progress p = library_progress(c.totals, c.ready);
    EXPECT_FLOAT_EQ(p.fraction, c.fraction) << c.totals.photos << " " << c.totals.not_indexed;
    EXPECT_EQ(p.complete, c.complete) << c.totals.photos << " " << c.totals.not_indexed;
  }
}

TEST_F(IndexingStatusTest, ALibraryWithPhotosThatFailedBecomesComplete) {
  // 88 indexed and 5 that the index pass could not read.
  library(93, 88, 0, 0);
  exec("INSERT INTO scan_error (photo_id, pass, message, failed_at) "
       "SELECT id, 'index', 'decoding', 0 FROM photo WHERE id > 88");
  IndexingStatus s = status();
  EXPECT_EQ(s.indexed, 88);
  EXPECT_EQ(s.failed, 5);
  EXPECT_EQ(s.fraction, 1.0f);
  EXPECT_TRUE(s.complete);

  // With the text models the text pass has all 93 to see; the 5 it can never
  // take are seen already.
  install({"text"});
  s = status();
  EXPECT_FLOAT_EQ(s.fraction, (93.0f + 5.0f) / 186.0f);
  EXPECT_FALSE(s.complete);
  exec("UPDATE photo SET texted_at = 1 WHERE id <= 85");
  exec("INSERT INTO scan_error (photo_id, pass, message, failed_at) "
       "SELECT id, 'text', 'reading', 0 FROM photo WHERE id BETWEEN 86 AND 88");
  s = status();
  EXPECT_EQ(s.texted, 85);
  EXPECT_EQ(s.failed, 8);
  EXPECT_EQ(s.fraction, 1.0f);
  EXPECT_TRUE(s.complete);
}

TEST_F(IndexingStatusTest, PhasePausedAndPaceComeFromTheSharedFlags) {
  const std::vector<std::pair<uint8_t, std::string>> phases = {
      {0, "idle"}, {1, "walking"}, {2, "indexing"}, {3, "reading"}, {4, "faces"}, {5, "grouping"}, {9, "idle"}};
  for (const auto& [byte, name] : phases) {
    phase->value.store(byte);
    EXPECT_EQ(status().phase, name) << int(byte);
  }

  control->set_paused(true);
  control->pace.store(static_cast<uint8_t>(Pace::Gentle));
  IndexingStatus s = status();
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.pace, "gentle");
  // A running voice search makes the indexer yield whatever the pace.
  control->pace.store(static_cast<uint8_t>(Pace::Full));
  control->busy.store(1);
  EXPECT_EQ(status().pace, "yield");
  control->busy.store(0);
  control->pace.store(7);
  EXPECT_EQ(status().pace, "full");
  EXPECT_EQ(status().cleanup.at("state"), "idle");
}

TEST_F(IndexingStatusTest, ModelGroupsInCatalogueOrderWithWhatIsMissingAndFetching) {
  install({"content", "text", "voice", "wake", "speech", "faces"});
  fs::remove(models() / "silero-vad.onnx");
  fs::remove(models() / "yunet-2023mar.onnx");
  fs::create_directory(models() / "yunet-2023mar.onnx");  // a folder is not the model
  ASSERT_TRUE(begin_model_download(*downloads, "faces"));
  installing->store(true);
  runtime = true;

  const IndexingStatus s = status();
  EXPECT_TRUE(s.can_search_by_content);
  EXPECT_TRUE(s.can_run_models);
  EXPECT_TRUE(s.installing_models);
  ASSERT_EQ(s.models.size(), 6u);
  struct Expected {
    std::string id;
    bool present;
    uint64_t outstanding;
    bool fetching;
  };
  const std::vector<Expected> expected = {
      {"content", true, 0, false}, {"text", true, 0, false},       {"voice", false, 643'854, false},
      {"wake", false, 643'854, false}, {"speech", true, 0, false}, {"faces", false, 232'589, true},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(s.models[i].id, expected[i].id);
    EXPECT_EQ(s.models[i].present, expected[i].present) << expected[i].id;
    EXPECT_EQ(s.models[i].outstanding, expected[i].outstanding) << expected[i].id;
    EXPECT_EQ(s.models[i].fetching, expected[i].fetching) << expected[i].id;
  }
  EXPECT_EQ(s.models[2].bytes, 81'781'811u + 643'854u);
  EXPECT_EQ(s.models[5].bytes, 232'589u + 93'959'206u);

  // Without the content text model, content search is off.
  fs::remove(models() / std::string(scan::kContentTextModel));
  EXPECT_FALSE(status().can_search_by_content);
}

TEST_F(IndexingStatusTest, FacesOnFollowsTheSettingAndAnOlderLibrarysFacedPhotos) {
  library(3, 3, 0, 1);
  EXPECT_TRUE(status().faces_on);  // no setting: a photo already went through the faces pass
  ASSERT_TRUE(db::set_setting(conn, db::kFacesFind, "0"));
  EXPECT_FALSE(status().faces_on);

  // Faces on but the face models missing: the faces pass does not count.
  ASSERT_TRUE(db::set_setting(conn, db::kFacesFind, "1"));
  EXPECT_FALSE(pass_readiness(models(), conn).faces);
  install({"faces"});
  EXPECT_TRUE(pass_readiness(models(), conn).faces);
}

// The reader polled as a client polls it: a commit by another connection
// shows at once, a model file added to the folder within the refresh bound,
// and a fetch that begins at once.
TEST_F(IndexingStatusTest, TheReaderFollowsCommitsAndTheModelsFolder) {
  library(2, 1, 0, 0);
  auto reader = status_reader(sources);
  auto read_only = db::open_index_with_key(path(), nullptr);
  ASSERT_TRUE(read_only) << read_only.error().text();
  auto answer = [&] {
    auto json = reader(*read_only);
    EXPECT_TRUE(json) << json.error().text();
    return json ? *json : proto::Json();
  };
  auto group = [](const proto::Json& status, std::string_view id) {
    for (const proto::Json& m : status["models"])
      if (m["id"] == id) return m;
    return proto::Json();
  };
  EXPECT_EQ(answer()["total"], 2);
  EXPECT_EQ(answer()["indexed"], 1);

  add_photo(3);
  exec("UPDATE photo SET indexed_at = 1");
  EXPECT_EQ(answer()["total"], 3);
  EXPECT_EQ(answer()["indexed"], 3);

  EXPECT_EQ(group(answer(), "text")["present"], false);
  install({"text"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (group(answer(), "text")["present"] != true && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(group(answer(), "text")["present"], true) << "the text models never showed";

  ASSERT_TRUE(begin_model_download(*downloads, "faces"));
  EXPECT_EQ(group(answer(), "faces")["fetching"], true);
  end_model_download(*downloads, "faces");
  EXPECT_EQ(group(answer(), "faces")["fetching"], false);
}

TEST_F(IndexingStatusTest, AnUnreadableIndexIsTheStatusError) {
  exec("DROP TABLE scan_error");
  auto s = indexing_status(conn, sources);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("scan_error"), std::string::npos) << s.error().text();
  EXPECT_FALSE(status_reader(sources)(conn));
}

}  // namespace
}  // namespace morvel::agent
