#include "search/content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <tuple>

#include "agent/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "db/content_fixture.h"
#include "db/lib.h"
#include "db/vector.h"
#include "search/hamming.h"

namespace morvel::search {
namespace {

using Ids = std::vector<int64_t>;

// The query used throughout: the first axis. Its signature has bit 0 alone,
// and a photo's score is its first value: scale × code 0.
std::vector<float> axis_query() {
  std::vector<float> q(kEmbeddingValues, 0.0f);
  q[0] = 1.0f;
  return q;
}

// A photo's stored embedding: code 0 = ±100 and a scale giving `score`, and
// `far` further positive codes of 1, which set as many signature bits and so
// put the photo that far from the query in Hamming distance without changing
// its score.
struct Embedding {
  std::vector<uint8_t> bits;
  std::vector<uint8_t> codes;
  double scale = 0;
};
Embedding embedding(float score, int far = 0) {
  Embedding e;
  e.codes.assign(kEmbeddingValues, 0);
  e.codes[0] = static_cast<uint8_t>(static_cast<int8_t>(score < 0 ? -100 : 100));
  for (int i = 1; i <= far; ++i) e.codes[static_cast<size_t>(i)] = 1;
  e.scale = std::abs(score) / 100.0;
  std::vector<float> values(kEmbeddingValues);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(e.codes[i]);
  e.bits = signature_of(values);
  return e;
}

// The index is written through the fixture's connection, as the indexer
// does, and searched through a second one, as the request loop does: the
// data version a search reads changes only when another connection writes.
class ContentTest : public db::testing::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    folder = add_folder("/p");
    auto opened = db::open_index_read_only_with_key(file("index.db"), nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    reader = std::move(*opened);
    db::register_signature_cache(file("index.db"));
  }

  int64_t photo(float score, int far = 0, int64_t in = 0) {
    const int64_t id = add_photo(in ? in : folder, "/p/" + std::to_string(++made_) + ".jpg");
    embed(id, score, far);
    return id;
  }

  void embed(int64_t id, float score, int far = 0) {
    const Embedding e = embedding(score, far);
    store_embedding(id, e.bits, e.codes, e.scale);
  }

  Ids search(uint64_t wanted = 120, const db::PhotoFilter& filter = {}) { return search_on(reader, wanted, filter); }
  static Ids search_on(db::Connection& c, uint64_t wanted = 120, const db::PhotoFilter& filter = {}) {
    auto ids = content_candidates(c, axis_query(), filter, wanted);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : Ids{};
  }

  // Runs `f` on this index's signature set in the cache, under its lock.
  template <typename F>
  void with_set(F f) {
    db::SignatureCache& cache = db::signature_cache();
    std::lock_guard lock(cache.mutex);
    for (auto& entry : cache.entries)
      if (entry.path == std::filesystem::canonical(file("index.db"))) {
        ASSERT_TRUE(entry.set) << "no signatures loaded";
        f(*entry.set);
        return;
      }
    FAIL() << "no cache entry";
  }
  size_t held() {
    size_t n = 0;
    with_set([&](db::SignatureSet& s) { n = s.ids.size(); });
    return n;
  }
  // The spare connections kept beside this index's set.
  std::shared_ptr<db::IndexReaders> readers() {
    db::SignatureCache& cache = db::signature_cache();
    std::lock_guard lock(cache.mutex);
    for (auto& entry : cache.entries)
      if (entry.path == std::filesystem::canonical(file("index.db"))) return entry.readers;
    return nullptr;
  }
  void TearDown() override {
    db::SignatureCache& cache = db::signature_cache();
    std::lock_guard lock(cache.mutex);
    for (auto& entry : cache.entries)
      if (entry.path == std::filesystem::canonical(file("index.db"))) entry = {entry.path, nullptr, nullptr};
  }

  int64_t folder = 0;
  db::Connection reader;

 private:
  int made_ = 0;
};

TEST(ContentShortlist, SizeIsTwelveTimesWantedAndAtLeast200) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {120, 1440}, {300, 3600}, {16, 200}, {17, 204}, {0, 200}, {UINT64_MAX, UINT64_MAX}};
  for (auto [wanted, k] : cases) EXPECT_EQ(content_shortlist_size(wanted), k) << wanted;
}

TEST(ContentShortlist, KeepsTheNearestByDistanceThenId) {
  // Six photos at distances 3, 1, 1, 0, 1, 2 from the query (all bits clear).
  const Ids ids = {50, 40, 30, 60, 20, 10};
  const int distance[] = {3, 1, 1, 0, 1, 2};
  std::vector<uint64_t> words(ids.size() * db::kSignatureWords, 0);
  for (size_t i = 0; i < ids.size(); ++i) words[i * db::kSignatureWords + 5] = (uint64_t{1} << distance[i]) - 1;
  const SignatureWords query{};
  struct Case {
    size_t k;
    Ids shortlist;
  };
  const Case cases[] = {
      {1, {60}},
      {2, {60, 20}},  // three at distance 1: the lowest id first
      {3, {60, 20, 30}},
      {4, {60, 20, 30, 40}},
      {5, {60, 20, 30, 40, 10}},
      {6, {60, 20, 30, 40, 10, 50}},
      {200, {60, 20, 30, 40, 10, 50}},
  };
  for (const Case& c : cases) EXPECT_EQ(hamming_shortlist(ids, words, query, c.k), c.shortlist) << c.k;
  // Only ids with all twelve words count.
  EXPECT_EQ(hamming_shortlist(ids, std::span(words).first(3 * db::kSignatureWords - 1), query, 10), (Ids{40, 50}));
}

// A set large enough that a team scans it in shares: each share's nearest,
// merged, are the nearest of all, ties at the cut broken by id as before.
TEST(ContentShortlist, ATeamScanningInSharesPicksTheSamePhotos) {
  constexpr size_t kPhotos = 300'000;
  std::mt19937_64 rng(5);
  Ids ids(kPhotos);
  std::iota(ids.begin(), ids.end(), int64_t{1});
  std::shuffle(ids.begin(), ids.end(), rng);
  // Few bits set, so that many photos share each distance.
  std::vector<uint64_t> words(kPhotos * db::kSignatureWords, 0);
  for (size_t i = 0; i < kPhotos; ++i) words[i * db::kSignatureWords + rng() % db::kSignatureWords] = rng() & 0xff;
  const SignatureWords query{};
  WorkTeam team(4, "shortlist-test");
  for (size_t k : {size_t{1}, size_t{1440}, size_t{100'000}, kPhotos + 7})
    EXPECT_EQ(hamming_shortlist(ids, words, query, k, &team), hamming_shortlist(ids, words, query, k)) << k;
}

TEST(ContentShortlist, SignatureBitsFollowTheStoredLayout) {
  std::vector<float> values(kEmbeddingValues, -1.0f);
  values[0] = 0.5f;
  values[9] = 2.0f;
  values[767] = 1e-9f;
  values[8] = 0.0f;  // not above 0
  const auto bytes = signature_of(values);
  ASSERT_EQ(bytes.size(), db::kSignatureBytes);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_EQ(bytes[95], 0x80);
  EXPECT_EQ(signature_words(std::span(bytes).first<db::kSignatureBytes>())[0], 0x0201u);
  EXPECT_EQ(signature_of(std::vector<float>(10, 1.0f)).size(), 2u);
}

TEST_F(ContentTest, ScoresAboveTheThresholdBestFirst) {
  struct Case {
    const char* name;
    std::vector<float> scores;  // in the order the photos are added
    std::vector<size_t> kept;   // which of them, best first
  };
  const std::vector<Case> cases = {
      {"within 0.05 of the best 0.30", {0.24f, 0.30f, 0.26f, -0.5f}, {1, 2}},
      {"never below 0.07", {0.05f, 0.09f, 0.08f}, {1, 2}},
      {"nothing reaches 0.07", {0.06f, 0.01f}, {}},
  };
  // Each case in a folder of its own, which the filter picks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::PhotoFilter filter;
    filter.folder = add_folder(std::string("/") + c.name);
    Ids made, want;
    for (float s : c.scores) made.push_back(photo(s, 0, *filter.folder));
    for (size_t i : c.kept) want.push_back(made[i]);
    EXPECT_EQ(search(120, filter), want);
  }
}

TEST_F(ContentTest, KeepsAtMostWantedAndBreaksTiesByShortlistOrder) {
  Ids made;
  for (int i = 0; i < 130; ++i) made.push_back(photo(0.5f, i % 3));
  const Ids found = search(120);
  ASSERT_EQ(found.size(), 120u);
  // Equal scores keep the shortlist's order: nearest signature, then lowest id.
  Ids nearest_first;
  for (int far = 0; far < 3; ++far)
    for (size_t i = static_cast<size_t>(far); i < made.size(); i += 3) nearest_first.push_back(made[i]);
  nearest_first.resize(120);
  EXPECT_EQ(found, nearest_first);
}

TEST_F(ContentTest, FilterAppliesAtTheReadBack) {
  const int64_t other = add_folder("/q");
  const int64_t here = photo(0.5f);
  photo(0.6f, 0, other);
  db::PhotoFilter filter;
  filter.folder = folder;
  EXPECT_EQ(search(120, filter), (Ids{here}));
}

// Enough photos that the read-back is spread over the spare connections: it
// lists what one connection lists, with and without a filter, and while
// another search holds the spare connections the searching thread reads
// alone with the same outcome.
TEST_F(ContentTest, ASpreadReadBackListsWhatOneConnectionLists) {
  constexpr int kPhotos = 700;
  const int64_t other = add_folder("/q");
  Ids all, here;
  for (int i = 0; i < kPhotos; ++i) {
    // Scores fall with i, all within 0.05 of the best, so every photo is
    // listed and one lost at the read-back shows; the distance to the query
    // grows with i % 5, so the shortlist's order is not the score's.
    const int64_t id = photo(0.5f - 0.00005f * static_cast<float>(i), i % 5, i % 4 == 3 ? other : folder);
    all.push_back(id);
    if (i % 4 != 3) here.push_back(id);
  }
  db::PhotoFilter in_folder;
  in_folder.folder = folder;
  EXPECT_EQ(search(kPhotos), all);
  EXPECT_EQ(search(kPhotos, in_folder), here);
  auto spare = readers();
  if (std::thread::hardware_concurrency() >= 4) {
    ASSERT_TRUE(spare) << "no spare connections beside the set";
  }

  if (spare) {
    std::lock_guard another_search(spare->busy);
    EXPECT_EQ(search(kPhotos), all);
    EXPECT_EQ(search(kPhotos, in_folder), here);
  }
}

TEST_F(ContentTest, RefreshAppendsNewPhotosAndDropsDeletedOnesAfterAMinute) {
  const int64_t a = photo(0.5f);
  const int64_t b = photo(0.47f);
  EXPECT_EQ(search(), (Ids{a, b}));
  EXPECT_EQ(held(), 2u);

  const int64_t c = photo(0.48f);
  EXPECT_EQ(search(), (Ids{a, c, b}));
  EXPECT_EQ(held(), 3u);

  // Deleted within the minute: the set keeps it, the read-back drops it.
  ASSERT_TRUE(conn.execute("DELETE FROM photo WHERE id = ?1", std::vector<db::SqlValue>{b}));
  EXPECT_EQ(search(), (Ids{a, c}));
  EXPECT_EQ(held(), 3u);

  // A minute after loading, the next change reads the set again whole.
  with_set([](db::SignatureSet& s) { s.loaded_at -= std::chrono::seconds(61); });
  EXPECT_EQ(search(), (Ids{a, c}));
  EXPECT_EQ(held(), 3u) << "no change since the last search: nothing to refresh";
  photo(0.01f);
  EXPECT_EQ(search(), (Ids{a, c}));
  EXPECT_EQ(held(), 3u);
}

// A photo whose file changed is embedded again under its id. Its new
// signature must reach the set, or it stays out of the shortlist: here 250
// photos lie nearer than its old signature, more than the 200 shortlisted
// for a page of 10.
TEST_F(ContentTest, APhotoEmbeddedAgainIsShortlistedByItsNewSignature) {
  const int64_t changed = photo(0.9f, 400);
  for (int i = 0; i < 250; ++i) photo(0.01f);
  EXPECT_EQ(search(10), Ids{});

  embed(changed, 0.9f);
  EXPECT_EQ(search(10), (Ids{changed}));
  EXPECT_EQ(held(), 251u);

  // One first embedded under an id below the highest (indexed before the
  // model arrived) joins the set too.
  ASSERT_TRUE(conn.execute("INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at)"
                           " VALUES (0, ?1, '/p/late.jpg', 'late.jpg', 'jpg', 1, 0, 0)",
                           std::vector<db::SqlValue>{folder}));
  embed(0, 0.88f);
  EXPECT_EQ(search(10), (Ids{changed, 0}));
  EXPECT_EQ(held(), 252u);
}

TEST_F(ContentTest, WithoutAFilePathTheVectorIndexShortlists) {
  auto memory = db::open_index_with_key(":memory:", nullptr);
  ASSERT_TRUE(memory) << memory.error().text();
  ASSERT_EQ(db::index_file_path(*memory), std::nullopt);
  ASSERT_TRUE(memory->exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/m', 0), (2, '/n', 0)"));
  // Photo 3 lies nearest the query, 1 next; 2 scores too low to be listed.
  const std::tuple<int64_t, int64_t, float, int> photos[] = {{1, 1, 0.5f, 1}, {2, 1, 0.01f, 2}, {3, 2, 0.5f, 0}};
  for (auto [id, in, score, far] : photos) {
    const Embedding e = embedding(score, far);
    ASSERT_TRUE(memory->execute("INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at)"
                                " VALUES (?1, ?2, ?3, 'x.jpg', 'jpg', 1, 0, 0)",
                                std::vector<db::SqlValue>{id, in, "/m/" + std::to_string(id)}));
    ASSERT_TRUE(memory->execute("INSERT INTO photo_embedding (photo_id, model, bits, codes, scale)"
                                " VALUES (?1, 2, ?2, ?3, ?4)",
                                std::vector<db::SqlValue>{id, e.bits, e.codes, e.scale}));
  }
  // Equal scores keep the order of Hamming distance.
  EXPECT_EQ(search_on(*memory, 120), (Ids{3, 1}));
  // A deep page asks for more neighbours than sqlite-vec gives at most.
  EXPECT_EQ(search_on(*memory, 500), (Ids{3, 1}));
  db::PhotoFilter filter;
  filter.excluded_folders = {2};
  EXPECT_EQ(search_on(*memory, 120, filter), (Ids{1}));
}

TEST_F(ContentTest, AnIndexWithoutCacheEntryUsesTheVectorIndex) {
  const int64_t a = photo(0.5f);
  ASSERT_TRUE(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  morvel::testing::TempDir other;
  std::filesystem::copy_file(file("index.db"), other.path() / "copy.db");
  auto copy = db::open_index_with_key(other.path() / "copy.db", nullptr);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(search_on(*copy), (Ids{a}));
  db::SignatureCache& cache = db::signature_cache();
  std::lock_guard lock(cache.mutex);
  for (const auto& entry : cache.entries) EXPECT_NE(entry.path.filename(), "copy.db");
}

TEST_F(ContentTest, AFailureIsLoggedAndGivesAnEmptyList) {
  photo(0.5f);
  agent::testing::LogCapture log("morvel_search");
  const Result<std::vector<float>> failed = fail("text tower returned 128 dimensions, expected 768");
  EXPECT_EQ(content_list(reader, failed, {}, 120), Ids{});
  auto bare = db::Connection::open(":memory:", db::Connection::Mode::ReadWrite);
  ASSERT_TRUE(bare);
  EXPECT_EQ(content_list(*bare, axis_query(), {}, 120), Ids{});
  const auto warned = log.with_message("the query could not be embedded");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].field("error"), "text tower returned 128 dimensions, expected 768");
  EXPECT_TRUE(warned[1].field("error").starts_with("preparing the vector shortlist: ")) << warned[1].field("error");
  EXPECT_EQ(content_list(reader, axis_query(), {}, 120).size(), 1u);
}

}  // namespace
}  // namespace morvel::search
