#include "agent/index/idle_release.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/testing/log_capture.h"
#include "db/content_fixture.h"
#include "db/vector.h"

namespace morvel::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SearchIdleTest, TakesOnlyAPlainUnsignedNumberOfSeconds) {
  struct Case {
    const char* value;
    std::chrono::seconds idle;
  };
  const Case cases[] = {
      {"+30", 30s}, {"30", 30s}, {"0", 0s}, {nullptr, 600s}, {"", 600s}, {"+", 600s}, {"-1", 600s},
      {" 30", 600s}, {"30 ", 600s}, {"30s", 600s}, {"++3", 600s}, {"\xff", 600s},
      {"18446744073709551616", 600s},  // 2^64
  };
  for (const Case& c : cases) EXPECT_EQ(search_idle_from(c.value), c.idle) << (c.value ? c.value : "(unset)");
  // The largest 64-bit number is a span that never ends within the clock's range.
  EXPECT_GT(search_idle_from("18446744073709551615"), std::chrono::hours(24 * 365 * 100));
}

class SignaturesTest : public db::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    const int64_t folder = add_folder("/p");
    const std::vector<uint8_t> bits(db::kSignatureBytes, 0x5a), codes(768, 1);
    for (int i = 0; i < 3; ++i) store_embedding(add_photo(folder, "/p/" + std::to_string(i) + ".jpg"), bits, codes, 0.01);
    index = file("index.db");
    db::register_signature_cache(index);
  }
  void TearDown() override { drop_set(); }

  // The index's set as the cache holds it (null when none), and the spare
  // connections kept beside it, under the cache's lock.
  std::shared_ptr<db::SignatureSet> set() { return entry().set; }
  std::shared_ptr<db::IndexReaders> readers() { return entry().readers; }
  db::SignatureCacheEntry entry() {
    db::SignatureCache& cache = db::signature_cache();
    std::lock_guard lock(cache.mutex);
    for (auto& entry : cache.entries)
      if (entry.path == std::filesystem::canonical(index)) return entry;
    return {};
  }
  void drop_set() {
    db::SignatureCache& cache = db::signature_cache();
    std::lock_guard lock(cache.mutex);
    for (auto& entry : cache.entries) {
      entry.set.reset();
      entry.readers.reset();
    }
  }
  bool wait_for_set() {
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(5ms))
      if (set()) return true;
    return false;
  }

  std::filesystem::path index;
};

TEST_F(SignaturesTest, ConcurrentSearchesLoadTheSetOnce) {
  testing::LogCapture log("morvel_db::vector");
  std::thread a([&] { start_signature_loader(index); });
  std::thread b([&] { start_signature_loader(index); });
  a.join();
  b.join();
  ASSERT_TRUE(wait_for_set()) << "the signatures were not loaded";
  EXPECT_EQ(set()->ids.size(), 3u);
  start_signature_loader(index);  // in memory: nothing to do
  std::this_thread::sleep_for(200ms);
  const auto loaded = log.with_message("signatures in memory");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("photos"), "3");
}

TEST_F(SignaturesTest, AnIndexThatWillNotOpenIsLeftToTheSearch) {
  testing::LogCapture log("morvel_agent");
  const auto missing = std::filesystem::path(file("missing")) / "index.db";
  db::register_signature_cache(missing);
  start_signature_loader(missing);
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && log.events().empty();)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(log.with_message("signatures not loaded, a content search will load them").size(), 1u);
  EXPECT_FALSE(log.events()[0].field("error").empty());
}

TEST_F(SignaturesTest, LetsGoWhatAQuietSpellLeftUnused) {
  start_signature_loader(index);
  ASSERT_TRUE(wait_for_set());
  // The loader opens the content search's spare connections beside the set.
  if (std::thread::hardware_concurrency() >= 4) {
    EXPECT_TRUE(readers());
  }
  search::TextTowerSlot slot;
  slot.tower = std::make_shared<search::TextTower>();
  // The spells count from the set's last use as the loader stamped it; a
  // clock read here would add the time the test took to get here.
  const auto now = set()->last_used;
  slot.last_use = now;

  release_idle(index, &slot, 600s, now + 599s);
  EXPECT_TRUE(set() && slot.tower) << "let go before the span";

  // A search holding the slot keeps the tower past the span; the set goes.
  {
    std::lock_guard searching(slot.mutex);
    release_idle(index, &slot, 0s, now + 1s);
  }
  EXPECT_FALSE(set());
  EXPECT_FALSE(readers()) << "the spare connections outlived the set";
  EXPECT_TRUE(slot.tower);

  // A last use in the future counts as now; a span of 0 lets go at the next tick.
  slot.last_use = now + 1h;
  testing::LogCapture log;
  release_idle(index, &slot, 1s, now);
  EXPECT_TRUE(slot.tower);
  release_idle(index, &slot, 0s, now);
  EXPECT_FALSE(slot.tower);
  EXPECT_EQ(log.with_message("the text tower let go after a quiet spell").size(), 1u);
}

}  // namespace
}  // namespace morvel::agent
