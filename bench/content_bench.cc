// Times the content list on a synthetic, encrypted library with an image
// embedding for every photo: the in-memory Hamming shortlist against a bare
// population-count scan of the same signatures (the floor), the warm content
// list, the refresh after the index changed, and what the first search after
// a quiet spell pays: loading the signatures, the tokenizer file and the
// text model (a stand-in of the real model's size), and its first query.
//
//   content_bench [photos]        (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/synthetic_embeddings.h"
#include "bench/synthetic_index.h"
#include "bench/synthetic_tokenizer.h"
#include "db/lib.h"
#include "db/vector.h"
#include "search/content.h"
#include "search/hamming.h"
#include "scan/runtime.h"
#include "search/text_tower.h"
#include "search/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvel::db::kSignatureWords;
// Rows of 768 floats in the stand-in text model: about the real model's 290 MB.
constexpr int kStandInRows = 94'500;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void die(const morvel::Error& e) {
  std::fprintf(stderr, "content_bench: %s\n", e.text().c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The floor: the distance of every signature to the query, written out, with
// the processor's population count where it has one, and nothing else.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("popcnt")))
#endif
void popcount_scan(const uint64_t* words, size_t n, const uint64_t* query, uint16_t* out) {
  for (size_t i = 0; i < n; ++i) {
    unsigned d = 0;
    for (size_t j = 0; j < kSignatureWords; ++j)
      d += static_cast<unsigned>(__builtin_popcountll(words[i * kSignatureWords + j] ^ query[j]));
    out[i] = static_cast<uint16_t>(d);
  }
}

template <typename F>
double median_ms(int rounds, F f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    f();
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Empties this index's cache entry, as the idle release does.
void let_go(const std::filesystem::path& index) {
  auto& cache = morvel::db::signature_cache();
  std::lock_guard lock(cache.mutex);
  for (auto& e : cache.entries)
    if (e.path == std::filesystem::canonical(index)) e.set.reset();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t photos = argc > 1 ? std::atoll(argv[1]) : 100000;
  if (photos <= 0) photos = 100000;
  std::printf("cores       %u\n", std::thread::hardware_concurrency());
  const auto dir = std::filesystem::temp_directory_path() / ("morvel-content-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto index = dir / "index.db";
  morvel::vault::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);

  auto t = Clock::now();
  must(morvel::bench::build_synthetic_index(index, key, photos));
  must(morvel::bench::add_synthetic_embeddings(index, key, photos));
  std::printf("build       photos=%lld seconds=%.1f\n", static_cast<long long>(photos), ms_since(t) / 1000);

  // The request loop's connection keeps a larger page cache; so does this one.
  morvel::db::Connection reader = must(morvel::db::open_index_read_only_with_key(index, &key));
  must(morvel::db::keep_pages_cached(reader));
  morvel::db::Connection writer = must(morvel::db::open_index_with_key(index, &key));
  morvel::db::register_signature_cache(index);

  // The shortlist against the floor, on the signatures as the cache holds them.
  const morvel::db::SignatureSet set = must(morvel::db::load_signatures(reader, std::nullopt));
  const size_t n = set.ids.size();
  const auto query_bytes = morvel::search::signature_of(morvel::bench::synthetic_query(3));
  const morvel::search::SignatureWords query =
      morvel::search::signature_words(std::span(query_bytes).first<morvel::db::kSignatureBytes>());
  const uint64_t k = morvel::search::content_shortlist_size(120);
  std::vector<uint16_t> distances(n);
  const int kRounds = 101;
  const double floor_ms =
      median_ms(kRounds, [&] { popcount_scan(set.bits.data(), n, query.data(), distances.data()); });
  size_t kept = 0;
  const double shortlist_ms = median_ms(kRounds, [&] {
    kept = morvel::search::hamming_shortlist(set.ids, set.bits, query, static_cast<size_t>(k)).size();
  });
  std::printf("floor       signatures=%zu popcount_scan_ms=%.3f\n", n, floor_ms);
  std::printf("shortlist   signatures=%zu k=%llu kept=%zu ms=%.3f ratio=%.2f (limit 2.00)\n", n,
              static_cast<unsigned long long>(k), kept, shortlist_ms, shortlist_ms / floor_ms);

  // The warm content list: signatures in memory, nothing changed meanwhile.
  morvel::db::PhotoFilter none;
  auto list = [&](int topic) {
    return must(morvel::search::content_candidates(reader, morvel::bench::synthetic_query(topic), none, 120));
  };
  t = Clock::now();
  size_t found = list(0).size();
  const double first_ms = ms_since(t);
  std::vector<double> warm;
  for (int i = 0; i < 200; ++i) {
    const auto query_embedding = morvel::bench::synthetic_query(i);
    t = Clock::now();
    found = must(morvel::search::content_candidates(reader, query_embedding, none, 120)).size();
    warm.push_back(ms_since(t));
  }
  // Most of a warm list is reading the shortlisted photos' codes back from
  // the encrypted index: the same statement alone, on the same shortlists.
  std::vector<double> read_back;
  for (int i = 0; i < 50; ++i) {
    const auto bytes = morvel::search::signature_of(morvel::bench::synthetic_query(i));
    const auto near = morvel::search::hamming_shortlist(
        set.ids, set.bits, morvel::search::signature_words(std::span(bytes).first<morvel::db::kSignatureBytes>()),
        static_cast<size_t>(k));
    std::string json = "[";
    for (size_t j = 0; j < near.size(); ++j) json += (j ? "," : "") + std::to_string(near[j]);
    json += "]";
    t = Clock::now();
    auto stmt = must(reader.prepare("SELECT e.photo_id, e.codes, e.scale FROM photo_embedding e"
                                    " JOIN photo p ON p.id = e.photo_id WHERE e.photo_id IN (SELECT value FROM json_each(?1))"));
    stmt.bind(1, json);
    while (must(stmt.step())) {
    }
    read_back.push_back(ms_since(t));
  }
  std::printf("first list  loads the signatures ms=%.1f\n", first_ms);
  std::printf("warm list   wanted=120 found=%zu p50_ms=%.3f p90_ms=%.3f read_back_p50_ms=%.3f\n", found,
              percentile(warm, 0.5), percentile(warm, 0.9), percentile(read_back, 0.5));

  // After the index changed: the refresh reads the rows above the highest
  // id and, for photos embedded again, those embedded since it last looked.
  const int kChanged = 100;
  std::vector<double> refresh, append_only, since_only;
  for (int round = 0; round < 9; ++round) {
    must(writer.exec("BEGIN"));
    for (int i = 0; i < kChanged; ++i) {
      const int64_t id = 1 + (round * kChanged + i) * 97 % photos;
      must(writer.execute("UPDATE photo_embedding SET model = 2 WHERE photo_id = ?1", std::vector<morvel::db::SqlValue>{id}));
      must(writer.execute("UPDATE photo SET embedded_at = unixepoch() WHERE id = ?1", std::vector<morvel::db::SqlValue>{id}));
    }
    must(writer.exec("COMMIT"));
    t = Clock::now();
    list(round);
    refresh.push_back(ms_since(t));
    // Each statement of the refresh alone, on the same cache state.
    t = Clock::now();
    auto above = must(reader.prepare("SELECT photo_id, bits FROM photo_embedding WHERE photo_id > ?1 ORDER BY photo_id"));
    above.bind(1, photos);
    while (must(above.step())) {
    }
    append_only.push_back(ms_since(t));
    t = Clock::now();
    auto since = must(reader.prepare("SELECT e.photo_id, e.bits FROM photo p CROSS JOIN photo_embedding e"
                                     " ON e.photo_id = p.id WHERE p.embedded_at >= ?1 AND p.id <= ?2"));
    since.bind(1, static_cast<int64_t>(std::time(nullptr)) - 1).bind(2, photos);
    size_t rows = 0;
    while (must(since.step())) ++rows;
    since_only.push_back(ms_since(t));
  }
  std::printf("changed     photos_embedded_again=%d list_with_refresh_p50_ms=%.3f warm_p50_ms=%.3f\n", kChanged,
              percentile(refresh, 0.5), percentile(warm, 0.5));
  std::printf("refresh     rows_above_highest_id_ms=%.3f photos_embedded_since_ms=%.3f\n",
              percentile(append_only, 0.5), percentile(since_only, 0.5));

  // The first search after a quiet spell: its signatures and its tokenizer
  // are loaded again.
  let_go(index);
  t = Clock::now();
  list(1);
  const double reload_ms = ms_since(t);
  const auto tokenizer_path = dir / "tokenizer.json";
  const auto written = must(morvel::bench::write_synthetic_tokenizer(tokenizer_path));
  t = Clock::now();
  const morvel::search::Tokenizer tokenizer = must(morvel::search::Tokenizer::load(tokenizer_path));
  const double tokenizer_ms = ms_since(t);
  t = Clock::now();
  const auto ids = must(tokenizer.encode(tokenizer.prefix_for_ids("\u2581sunset over the water at dusk", 64)));
  const double encode_ms = ms_since(t);
  std::printf("after quiet signatures_and_list_ms=%.1f\n", reload_ms);
  std::printf("tokenizer   bytes=%llu tokens=%zu merges=%zu load_ms=%.1f encode_ms=%.3f ids=%zu\n",
              static_cast<unsigned long long>(written.bytes), written.tokens, written.merges, tokenizer_ms, encode_ms,
              ids.size());

  // The text tower as the first search with words loads it: that tokenizer
  // beside a stand-in model of the real one's size, then the first query.
  const auto models = dir / "models";
  std::filesystem::create_directories(models);
  std::filesystem::rename(tokenizer_path, models / std::string(morvel::search::kTokenizerFile));
  const auto model = models / std::string(morvel::search::kTextModel);
  const std::string make = std::string("/usr/bin/python3 ") + MORVEL_MAKE_TEXT_TOWER + " '" + model.string() +
                           "' 768 " + std::to_string(kStandInRows);
  if (std::system(make.c_str()) != 0) die(morvel::Error("making the stand-in text model failed"));
  morvel::scan::set_runtime_folder(std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path());
  if (!morvel::scan::init_inference_runtime()) die(morvel::Error("the inference runtime would not load"));
  t = Clock::now();
  const auto tower = morvel::search::load_text_tower(models);
  const double tower_ms = ms_since(t);
  if (!tower) die(morvel::Error("the text tower would not load"));
  t = Clock::now();
  const auto embedded = must(morvel::search::embed_query(*tower, "sunset over the water at dusk"));
  const double first_query_ms = ms_since(t);
  const double warm_query_ms = median_ms(20, [&] { (void)embed_query(*tower, "sunset over the water at dusk"); });
  std::printf("text tower  model_bytes=%llu load_ms=%.1f first_query_ms=%.2f warm_query_p50_ms=%.2f values=%zu\n",
              static_cast<unsigned long long>(std::filesystem::file_size(model)), tower_ms, first_query_ms,
              warm_query_ms, embedded.size());
  std::printf("first search after quiet  signatures_and_list_ms=%.1f tower_ms=%.1f total_ms=%.1f\n", reload_ms,
              tower_ms + first_query_ms, reload_ms + tower_ms + first_query_ms);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
