// The index pass steps of the indexing cycle with the image model: photos
// indexed without it are sent back once a model loads, and only then.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent/index/index_cycle.h"
#include "agent/index/watch.h"
#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "db/folders.h"
#include "db/lib.h"
#include "scan/models.h"
#include "scan/testing/images.h"
#include "scan/testing/runtime_fixture.h"

namespace morvel::agent {
namespace {

namespace fs = std::filesystem;

class EmbeddingCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    scan::testing::models_with_runtime();  // the real runtime, loaded for this process
    fs::create_directories(library);
    auto opened = db::open_index(dir.path() / "index.db");
    ASSERT_TRUE(opened) << opened.error().text();
    conn = std::move(*opened);
    ASSERT_TRUE(db::add_folder(conn, library));
    scan::testing::magick({"-size", "96x64", "xc:rgb(255,0,0)", (library / "red.jpg").string()});
    scan::testing::magick({"-size", "96x64", "xc:rgb(40,200,60)", (library / "green.jpg").string()});
    std::ofstream(library / "broken.jpg") << "not a photo";
  }

  // Puts a stand-in image model of that kind in the models folder.
  void install_model(const std::string& kind) {
    Result<fs::path> made = scan::testing::stand_in_models(dir.path() / "made", kind);
    ASSERT_TRUE(made) << made.error().text();
    fs::create_directories(models);
    fs::copy_file(*made / scan::kImageModel, models / scan::kImageModel, fs::copy_options::overwrite_existing);
  }

  void cycle() {
    const IndexerConfig config{dir.path() / "index.db", dir.path() / "cache", models, std::nullopt};
    Result<void> ran = run_index_cycle(conn, config, control, phase, watch, true);
    ASSERT_TRUE(ran) << ran.error().text();
  }

  int64_t count(const std::string& sql) { return conn.query_int64(sql)->value_or(-1); }
  std::string state(const std::string& name) {
    return conn
        .query_text("SELECT (indexed_at IS NOT NULL) || (embedded_at IS NOT NULL) || "
                    "(SELECT count(*) FROM scan_error e WHERE e.photo_id = photo.id) FROM photo WHERE name = ?1",
                    std::vector<db::SqlValue>{name})
        ->value_or("gone");
  }

  morvel::testing::TempDir dir;
  fs::path library = dir.path() / "library";
  fs::path models = dir.path() / "models";
  db::Connection conn;
  IndexControl control;
  IndexPhase phase;
  std::pair<IndexerWakeSender, IndexerWakeReceiver> wake = make_channel<IndexerWake>();
  FolderWatch watch = make_folder_watch(wake.first);
};

TEST_F(EmbeddingCycle, AModelThatWillNotLoadCostsOneErrorAndNoReindexing) {
  install_model("wrong-input");
  testing::LogCapture log("morvel_agent::indexer");
  cycle();
  // Marked, so that indexing a photo again would show.
  ASSERT_TRUE(conn.exec("UPDATE photo SET indexed_at = 5 WHERE indexed_at IS NOT NULL"));
  cycle();
  cycle();
  EXPECT_EQ(log.with_message("the embedding model would not load").size(), 3u) << "one per cycle";
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at = 5"), 2) << "nothing was indexed again";
  EXPECT_TRUE(log.with_message("the model arrived, re-queueing for embedding").empty());
  EXPECT_EQ(state("red.jpg"), "100");
  EXPECT_EQ(state("green.jpg"), "100");
  EXPECT_EQ(count("SELECT count(*) FROM photo_embedding"), 0);
}

TEST_F(EmbeddingCycle, TheImageModelGoesWhenItsIndexPassRunEnds) {
  install_model("tower");
  // The text step, after the index pass steps, finds no text models and says
  // so: the threads of every inference session still loaded are counted then.
  std::atomic<int> threads_then{-1};
  watch_log([&](LogLevel, std::string_view, std::string_view message, const std::vector<LogField>&) {
    if (message == "skipping the text pass") threads_then = static_cast<int>(scan::testing::inference_threads().size());
  });
  cycle();
  watch_log(nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM photo_embedding"), 2) << "the index pass ran with the model";
  EXPECT_EQ(threads_then.load(), 0) << "the image model outlived its index pass";
}

TEST_F(EmbeddingCycle, AModelThatArrivesEmbedsWhatWasIndexedWithoutItOnce) {
  testing::LogCapture log("morvel_agent::indexer");
  cycle();  // no model: everything but the broken file indexed, nothing embedded, nothing logged of it
  EXPECT_EQ(state("red.jpg"), "100");
  EXPECT_EQ(state("broken.jpg"), "001");
  EXPECT_TRUE(log.with_message("the embedding model would not load").empty());

  // This model cannot embed a red photo: that one fails, alone.
  install_model("nan-on-red");
  cycle();
  auto requeued = log.with_message("the model arrived, re-queueing for embedding");
  ASSERT_EQ(requeued.size(), 1u);
  EXPECT_EQ(requeued[0].field("requeued"), "2") << "not the photo whose index pass had failed";
  EXPECT_EQ(state("green.jpg"), "110");
  EXPECT_EQ(state("red.jpg"), "001");
  EXPECT_EQ(state("broken.jpg"), "001");
  EXPECT_EQ(count("SELECT count(*) FROM photo_embedding WHERE model = 2"), 1);

  ASSERT_TRUE(conn.exec("UPDATE photo SET indexed_at = 5 WHERE indexed_at IS NOT NULL"));
  cycle();
  cycle();
  EXPECT_EQ(log.with_message("the model arrived, re-queueing for embedding").size(), 1u)
      << "failed photos are not sent back again";
  EXPECT_EQ(count("SELECT count(*) FROM photo WHERE indexed_at = 5"), 1) << "the embedded photo stays as it is";
  EXPECT_EQ(state("red.jpg"), "001");
}

}  // namespace
}  // namespace morvel::agent
