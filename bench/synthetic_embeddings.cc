#include "bench/synthetic_embeddings.h"

#include <algorithm>
#include <cmath>
#include <random>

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
  MORVEL_TRY_VOID(conn.exec("BEGIN"));
  MORVEL_TRY(auto insert, conn.prepare("INSERT INTO photo_embedding (photo_id, model, bits, codes, scale)"
                                       " VALUES (?1, 2, ?2, ?3, ?4)"));
  MORVEL_TRY(auto stamp, conn.prepare("UPDATE photo SET embedded_at = 1700000000 WHERE id = ?1"));
  std::mt19937_64 rng(99);
  std::vector<uint8_t> codes(kValues);
  for (int64_t id = 1; id <= photos; ++id) {
    const std::vector<float>& topic = topics[rng() % kSyntheticTopics];
    std::vector<float> v = random_unit(rng);
    for (size_t i = 0; i < kValues; ++i) v[i] = 0.6f * topic[i] + 0.8f * v[i];
    v = unit(std::move(v));
    const scan::Quantised q = scan::quantise(v);
    std::ranges::transform(q.codes, codes.begin(), [](int8_t c) { return static_cast<uint8_t>(c); });
    insert.bind(1, id).bind_blob(2, search::signature_of(v)).bind_blob(3, codes).bind(4, static_cast<double>(q.scale));
    MORVEL_TRY_VOID(insert.run());
    MORVEL_TRY_VOID(insert.reset());
    stamp.bind(1, id);
    MORVEL_TRY_VOID(stamp.run());
    MORVEL_TRY_VOID(stamp.reset());
  }
  MORVEL_TRY_VOID(conn.exec("COMMIT"));
  return conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace morvel::bench
