// A query finds photos by what they show: the search method with the text
// tower loaded from a models folder, the signatures loaded ahead, and the
// content list fused with the others.
#include <gtest/gtest.h>

#include "agent/index/idle_release.h"
#include "agent/testing/request_loop.h"
#include "core/testing/temp_dir.h"
#include "db/vector.h"
#include "scan/embed.h"
#include "search/derived_model.h"
#include "search/testing/text_models.h"

namespace morvel::agent {
namespace {

using proto::Json;

class ContentSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = search::testing::stand_in_text_models(models_.path() / "models");
    ASSERT_TRUE(made) << made.error().text();
    models = *made;
    tower = search::load_text_tower(models);
    ASSERT_TRUE(tower);
  }

  // A copy still being made is done before its folder goes.
  void TearDown() override { search::wait_for_optimised_copy(); }

  // Photo `id`, captured at `captured` seconds (0: unknown).
  void add_bare_photo(testing::RequestLoop& loop, int64_t id, int64_t captured = 0) {
    loop.exec("INSERT OR IGNORE INTO folder (id, path, added_at) VALUES (1, '/f', 0)");
    loop.exec("INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, captured_at, first_seen_at, "
              "embedded_at) VALUES (" + std::to_string(id) + ", 1, '/f/p" + std::to_string(id) + ".jpg', 'p" +
              std::to_string(id) + ".jpg', 'jpg', 1, 0, " + (captured ? std::to_string(captured) : "NULL") +
              ", 0, unixepoch())");
  }

  // Photo `id` stored with the image embedding the model would give a photo
  // of `shows`.
  void add_photo(testing::RequestLoop& loop, int64_t id, const std::string& shows, int64_t captured = 0) {
    add_bare_photo(loop, id, captured);
    auto e = search::embed_query(*tower, shows);
    ASSERT_TRUE(e) << e.error().text();
    const std::vector<uint8_t> bits = scan::signature_bits(*e);
    const scan::Quantised q = scan::quantise(*e);
    auto stmt = loop.db.prepare("INSERT INTO photo_embedding (photo_id, model, bits, codes, scale) VALUES (?1, 2, ?2, ?3, ?4)");
    ASSERT_TRUE(stmt) << stmt.error().text();
    const auto* codes = reinterpret_cast<const uint8_t*>(q.codes.data());
    stmt->bind(1, id).bind_blob(2, bits).bind_blob(3, std::span(codes, q.codes.size())).bind(4, double{q.scale});
    ASSERT_TRUE(stmt->run());
  }

  // A request loop that loads the text tower from `models`.
  testing::RequestLoop content_loop() {
    return testing::RequestLoop([this](Services& in) {
      in.models_path = models;
      in.search.start_signature_loader = start_signature_loader;
      // As start-up wires it: the model's optimised copy kept in the cache folder.
      in.search.load_text_tower = [derived = models_.path() / "cache" / std::string(search::kDerivedModelsFolder)](
                                      const std::filesystem::path& folder) {
        return search::load_text_tower(folder, derived);
      };
      in.search.text_tower_slot = std::make_shared<search::TextTowerSlot>();
    });
  }

  morvel::testing::TempDir models_;
  std::filesystem::path models;
  std::shared_ptr<search::TextTower> tower;
};

TEST_F(ContentSearch, AQueryFindsThePhotoThatShowsIt) {
  testing::RequestLoop loop = content_loop();
  db::register_signature_cache(loop.index());
  add_photo(loop, 1, "beach");
  add_photo(loop, 2, "sunset");
  add_photo(loop, 3, "eat");

  const Json reply = loop.call("search", Json{{"query", "Sunset"}, {"limit", 10}});
  ASSERT_TRUE(reply.contains("photos")) << reply;
  ASSERT_FALSE(reply["photos"].empty()) << reply;
  EXPECT_EQ(reply["photos"][0]["id"], 2) << reply;
  EXPECT_EQ(reply["photos"][0]["why"], Json::array({"content"})) << reply;
}

// With the content list at hand a season word is searched for what it
// shows, within its dates, rather than browsed.
TEST_F(ContentSearch, ADateWordIsSearchedByContentWhenTheModelIsThere) {
  testing::RequestLoop loop = content_loop();
  db::register_signature_cache(loop.index());
  add_photo(loop, 1, "summer", 1'563'062'400);  // 2019-07-14
  add_bare_photo(loop, 2, 1'564'704'000);       // 2019-08-02, not embedded: no list finds it
  add_photo(loop, 3, "summer", 1'531'612'800);  // 2018-07-15: outside the dates

  const Json reply = loop.call("search", Json{{"query", "summer 2019"}, {"limit", 10}});
  ASSERT_TRUE(reply.contains("photos")) << reply;
  ASSERT_EQ(reply["photos"].size(), 1u) << reply;
  EXPECT_EQ(reply["photos"][0]["id"], 1) << reply;
  EXPECT_EQ(reply["photos"][0]["why"], Json::array({"content"})) << reply;
  EXPECT_EQ(reply["when"], "summer 2019") << reply;
}

}  // namespace
}  // namespace morvel::agent
