#include "bench/synthetic_embeddings.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "core/parallel.h"
#include "db/lib.h"
#include "scan/vectors.h"
#include "search/content.h"
#include "search/hamming.h"

namespace morvel::bench {
namespace {

constexpr size_t kValues = search::kEmbeddingValues;

std::vector<float> unit(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const auto norm = static_cast<float>(std::sqrt(sum));
  for (float& x : v) x /= norm;
  return v;
}

std::vector<float> random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kValues);
  for (float& x : v) x = normal(rng);
  return unit(std::move(v));
}

std::vector<float> topic_direction(int topic) {
  std::mt19937_64 rng(1000 + static_cast<uint64_t>(topic));
  return random_unit(rng);
}

}  // namespace

std::vector<float> synthetic_query(int topic) { return topic_direction(topic % kSyntheticTopics); }

Result<void> add_synthetic_embeddings(const std::filesystem::path& path, const vault::Key32& key, int64_t photos) {
  std::vector<std::vector<float>> topics;
  for (int t = 0; t < kSyntheticTopics; ++t) topics.push_back(topic_direction(t));
  MORVEL_TRY(db::Connection conn, db::open_index_with_key(path, &key));
  // A million embeddings are about a gigabyte of pages: in a cache that
  // holds them all, no page is encrypted and written more than once, where
  // with the default cache the transaction spends its time spilling pages
  // and reading them back.
  MORVEL_TRY_VOID(conn.exec("PRAGMA cache_size = -2097152"));
  MORVEL_TRY_VOID(conn.exec("BEGIN"));
  MORVEL_TRY(auto insert, conn.prepare("INSERT INTO photo_embedding (photo_id, model, bits, codes, scale)"
                                       " VALUES (?1, 2, ?2, ?3, ?4)"));
  // Each photo's embedding comes from a generator of its own, seeded by its
  // id, so a block of them is made on every core at once and the library is
  // the same whatever the number of cores.
  constexpr int64_t kBlock = 4096;
  struct Made {
    std::vector<uint8_t> bits, codes;
    double scale = 0;
  };
  std::vector<Made> block(kBlock);
  const size_t parts = std::max(1u, std::thread::hardware_concurrency());
  for (int64_t first = 1; first <= photos; first += kBlock) {
    const auto n = static_cast<size_t>(std::min(kBlock, photos - first + 1));
    run_in_parallel(parts, "embeddings", [&](size_t part) {
      for (size_t i = part; i < n; i += parts) {
        std::mt19937_64 rng(0x5eed0000 + static_cast<uint64_t>(first) + i);
        const std::vector<float>& topic = topics[rng() % kSyntheticTopics];
        std::vector<float> v = random_unit(rng);
        for (size_t j = 0; j < kValues; ++j) v[j] = 0.6f * topic[j] + 0.8f * v[j];
        v = unit(std::move(v));
        const scan::Quantised q = scan::quantise(v);
        block[i].codes.resize(kValues);
        std::ranges::transform(q.codes, block[i].codes.begin(), [](int8_t c) { return static_cast<uint8_t>(c); });
        block[i].bits = search::signature_of(v);
        block[i].scale = static_cast<double>(q.scale);
      }
    });
    for (size_t i = 0; i < n; ++i) {
      insert.bind(1, first + static_cast<int64_t>(i))
          .bind_blob(2, block[i].bits)
          .bind_blob(3, block[i].codes)
          .bind(4, block[i].scale);
      MORVEL_TRY_VOID(insert.run());
      MORVEL_TRY_VOID(insert.reset());
    }
  }
  MORVEL_TRY_VOID(conn.execute("UPDATE photo SET embedded_at = 1700000000 WHERE id BETWEEN 1 AND ?1",
                               std::vector<db::SqlValue>{photos}));
  MORVEL_TRY_VOID(conn.exec("COMMIT"));
  return conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace morvel::bench
