// Times the content list on a synthetic, encrypted library with an image
// embedding for every photo, each figure beside a floor measured in the same
// run:
//   - the in-memory Hamming shortlist against a bare population-count scan
//     of the same signatures (the popcount floor);
//   - the warm content list (signatures in memory, nothing changed), and the
//     read-back of its shortlist's codes on one connection alone, as it was
//     read before the read-back was spread over spare connections;
//   - the refresh after the index changed;
//   - the first search after a quiet spell, as the search request runs it:
//     the signatures loaded ahead on their own thread while the text tower
//     (the tokenizer file and a stand-in model of the real one's size)
//     loads, from the model's optimised copy as the agent keeps it, then the
//     query's embedding and the list; in turns with it the same from the
//     model itself, as before there was a copy. Its floor is reading the
//     model's and the tokenizer's bytes into memory once; beside it, each of
//     its parts alone and what making the copy once cost.
//
//   content_bench [photos]        (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "agent/index/idle_release.h"
#include "bench/synthetic_embeddings.h"
#include "bench/synthetic_index.h"
#include "bench/synthetic_tokenizer.h"
#include "db/lib.h"
#include "db/vector.h"
#include "platform/memory.h"
#include "platform/onnx_runtime.h"
#include "scan/runtime.h"
#include "search/content.h"
#include "search/derived_model.h"
#include "search/hamming.h"
#include "search/text_tower.h"
#include "search/tokenizer.h"
#include "vault/key_slots.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvel::db::kSignatureWords;
// Rows of 768 floats in the stand-in text model: about the real model's 290 MB.
constexpr int kStandInRows = 94'500;
constexpr uint64_t kWanted = 120;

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

morvel::search::SignatureWords query_words(int topic) {
  const auto bytes = morvel::search::signature_of(morvel::bench::synthetic_query(topic));
  return morvel::search::signature_words(std::span(bytes).first<morvel::db::kSignatureBytes>());
}

// Empties this index's cache entry, as the idle release does.
void let_go(const fs::path& index) {
  auto& cache = morvel::db::signature_cache();
  std::lock_guard lock(cache.mutex);
  for (auto& e : cache.entries)
    if (e.path == fs::canonical(index)) {
      e.set.reset();
      e.readers.reset();
    }
}

// As the idle release leaves things after a quiet spell: the signatures
// and their connections let go, and freed memory returned to the system, so
// what loads next starts from fresh pages as it does in the agent.
void after_quiet(const fs::path& index) {
  let_go(index);
  morvel::platform::release_free_memory();
}

struct Library {
  fs::path dir, index;
  morvel::vault::Key32 key;
};

// The shortlist against its floor, on the signatures as the cache holds them.
void shortlist_figures(morvel::db::Connection& reader) {
  const morvel::db::SignatureSet set = must(morvel::db::load_signatures(reader, std::nullopt));
  const size_t n = set.ids.size();
  const auto query = query_words(3);
  const uint64_t k = morvel::search::content_shortlist_size(kWanted);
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

  // The shortlist's codes read back on this one connection, with the
  // statement the list used before it was spread: what the spread saves.
  std::vector<double> one_connection;
  for (int i = 0; i < 50; ++i) {
    const auto near = morvel::search::hamming_shortlist(set.ids, set.bits, query_words(i), static_cast<size_t>(k));
    std::string json = "[";
    for (size_t j = 0; j < near.size(); ++j) json += (j ? "," : "") + std::to_string(near[j]);
    json += "]";
    const auto t = Clock::now();
    auto stmt = must(reader.prepare("SELECT e.photo_id, e.codes, e.scale FROM photo_embedding e"
                                    " JOIN photo p ON p.id = e.photo_id WHERE e.photo_id IN (SELECT value FROM json_each(?1))"));
    stmt.bind(1, json);
    while (must(stmt.step())) {
    }
    one_connection.push_back(ms_since(t));
  }
  std::printf("read back   on_one_connection_p50_ms=%.3f popcount_floor_ratio=%.1f\n", percentile(one_connection, 0.5),
              percentile(one_connection, 0.5) / floor_ms);
}

// The spare connections beside this index's signatures.
std::shared_ptr<morvel::db::IndexReaders> spare_readers(const fs::path& index) {
  auto& cache = morvel::db::signature_cache();
  std::lock_guard lock(cache.mutex);
  for (auto& e : cache.entries)
    if (e.path == fs::canonical(index)) return e.readers;
  return nullptr;
}

// The warm content list: signatures in memory, nothing changed meanwhile.
// Each query is listed twice in turn, under the same load: as a search
// lists it, and with the spare connections held (as by another search), so
// that the searching thread reads the shortlist back alone. Returns the
// list's p50.
double warm_figures(morvel::db::Connection& reader, const fs::path& index, int64_t photos) {
  morvel::db::PhotoFilter none;
  auto t = Clock::now();
  must(morvel::search::content_candidates(reader, morvel::bench::synthetic_query(0), none, kWanted));
  const double first_ms = ms_since(t);
  const auto spare = spare_readers(index);
  std::vector<double> warm, alone;
  size_t found = 0;
  for (int i = 0; i < 200; ++i) {
    const auto query = morvel::bench::synthetic_query(i);
    t = Clock::now();
    found = must(morvel::search::content_candidates(reader, query, none, kWanted)).size();
    warm.push_back(ms_since(t));
    std::unique_lock<std::mutex> held;
    if (spare) held = std::unique_lock(spare->busy);
    t = Clock::now();
    must(morvel::search::content_candidates(reader, query, none, kWanted));
    alone.push_back(ms_since(t));
  }
  const double goal = photos >= 1'000'000 ? 20 : 10;
  std::printf("first list  loads the signatures ms=%.1f\n", first_ms);
  std::printf("warm list   wanted=%llu found=%zu spare_connections=%zu p50_ms=%.3f p90_ms=%.3f (goal %.0f ms)\n",
              static_cast<unsigned long long>(kWanted), found, spare ? spare->connections.size() : 0,
              percentile(warm, 0.5), percentile(warm, 0.9), goal);
  std::printf("warm list   read back alone p50_ms=%.3f spread_ratio=%.2f\n", percentile(alone, 0.5),
              percentile(warm, 0.5) / percentile(alone, 0.5));
  return percentile(warm, 0.5);
}

// After the index changed: the refresh reads the rows above the highest id
// and, for photos embedded again, those embedded since it last looked.
void refresh_figures(morvel::db::Connection& reader, const Library& lib, int64_t photos, double warm_p50) {
  morvel::db::Connection writer = must(morvel::db::open_index_with_key(lib.index, &lib.key));
  morvel::db::PhotoFilter none;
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
    auto t = Clock::now();
    must(morvel::search::content_candidates(reader, morvel::bench::synthetic_query(round), none, kWanted));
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
    while (must(since.step())) {
    }
    since_only.push_back(ms_since(t));
  }
  std::printf("changed     photos_embedded_again=%d list_with_refresh_p50_ms=%.3f warm_p50_ms=%.3f\n", kChanged,
              percentile(refresh, 0.5), warm_p50);
  std::printf("refresh     rows_above_highest_id_ms=%.3f photos_embedded_since_ms=%.3f\n",
              percentile(append_only, 0.5), percentile(since_only, 0.5));
}

// The tokenizer file and the stand-in model in the library's models folder.
fs::path write_text_models(const Library& lib) {
  const fs::path models = lib.dir / "models";
  fs::create_directories(models);
  const auto written = must(morvel::bench::write_synthetic_tokenizer(models / std::string(morvel::search::kTokenizerFile)));
  const fs::path model = models / std::string(morvel::search::kTextModel);
  const std::string make = std::string("/usr/bin/python3 ") + MORVEL_MAKE_TEXT_TOWER + " '" + model.string() +
                           "' 768 " + std::to_string(kStandInRows);
  if (std::system(make.c_str()) != 0) die(morvel::Error("making the stand-in text model failed"));
  std::printf("text models tokenizer_bytes=%llu tokens=%zu merges=%zu model_bytes=%llu\n",
              static_cast<unsigned long long>(written.bytes), written.tokens, written.merges,
              static_cast<unsigned long long>(fs::file_size(model)));
  return models;
}

// Every byte of the file read into memory once, in one read.
size_t read_whole(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<size_t>(in.gcount());
}

// The first search after a quiet spell, three times over, each after
// letting the signatures, their spare connections and the tower go.
void first_search_figures(morvel::db::Connection& reader, const Library& lib, const fs::path& models) {
  morvel::scan::set_runtime_folder(fs::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path());
  if (!morvel::scan::init_inference_runtime()) die(morvel::Error("the inference runtime would not load"));
  const fs::path model = models / std::string(morvel::search::kTextModel);
  const fs::path tokenizer_file = models / std::string(morvel::search::kTokenizerFile);
  const std::string text = "sunset over the water at dusk";
  morvel::db::PhotoFilter none;

  // Each part alone, one after the other, each after a quiet spell.
  after_quiet(lib.index);
  auto t = Clock::now();
  {
    morvel::db::Connection own = must(morvel::db::open_index_read_only(lib.index));
    must(morvel::db::load_signatures(own, std::nullopt));
  }
  const double signatures_ms = ms_since(t);
  after_quiet(lib.index);
  t = Clock::now();
  must(morvel::search::Tokenizer::load(tokenizer_file));
  const double tokenizer_ms = ms_since(t);
  after_quiet(lib.index);
  t = Clock::now();
  must(morvel::scan::open_model_session(model, {.threads = nullptr, .role = "model"}));
  const double model_ms = ms_since(t);
  after_quiet(lib.index);
  t = Clock::now();
  const size_t bytes = read_whole(model) + read_whole(tokenizer_file);
  const double floor_ms = ms_since(t);
  std::printf("parts alone signatures_ms=%.1f tokenizer_ms=%.1f model_ms=%.1f\n", signatures_ms, tokenizer_ms, model_ms);
  std::printf("floor       read_model_and_tokenizer_bytes=%zu ms=%.1f\n", bytes, floor_ms);

  // The agent keeps the model's optimised copy in its cache folder: the first
  // load comes from the model itself and makes the copy after it, on a
  // thread of its own.
  const fs::path derived = lib.dir / "cache" / std::string(morvel::search::kDerivedModelsFolder);
  after_quiet(lib.index);
  t = Clock::now();
  if (!morvel::search::load_text_tower(models, derived)) die(morvel::Error("the text tower would not load"));
  const double first_tower_ms = ms_since(t);
  morvel::search::wait_for_optimised_copy();
  const double copy_ms = ms_since(t) - first_tower_ms;
  const fs::path copy =
      morvel::search::optimised_copy_path(model, derived, must(morvel::search::optimised_copy_source(model)));
  std::error_code no_copy;
  const uintmax_t copy_bytes = fs::file_size(copy, no_copy);
  if (no_copy) die(morvel::Error("the optimised copy was not made"));
  std::printf("optimised copy first_tower_ms=%.1f then_made_ms=%.1f bytes=%llu\n", first_tower_ms, copy_ms,
              static_cast<unsigned long long>(copy_bytes));
  after_quiet(lib.index);
  t = Clock::now();
  must(morvel::platform::onnx::Session::open_in_place(copy, {.role = "model"}));
  std::printf("parts alone model_from_copy_ms=%.1f\n", ms_since(t));

  // As the search request runs it: the loader thread starts, the tower loads
  // on the request's thread, then the query is embedded and listed. Rounds
  // from the model itself (as without the copy) and from the copy take
  // turns, so both see the same load.
  std::vector<double> totals[2], towers[2];
  for (int round = 0; round < 8; ++round) {
    const bool from_copy = round % 2 == 1;
    after_quiet(lib.index);
    t = Clock::now();
    morvel::agent::start_signature_loader(lib.index);
    const auto tower = from_copy ? morvel::search::load_text_tower(models, derived) : morvel::search::load_text_tower(models);
    if (!tower) die(morvel::Error("the text tower would not load"));
    towers[from_copy].push_back(ms_since(t));
    const auto embedded = must(morvel::search::embed_query(*tower, text));
    must(morvel::search::content_candidates(reader, embedded, none, kWanted));
    totals[from_copy].push_back(ms_since(t));
  }
  std::printf("first search after quiet, from the model  p50_ms=%.1f tower_ms=%.1f floor_ratio=%.2f\n",
              percentile(totals[0], 0.5), percentile(towers[0], 0.5), percentile(totals[0], 0.5) / floor_ms);
  const double total = percentile(totals[1], 0.5);
  std::printf("first search after quiet  p50_ms=%.1f max_ms=%.1f tower_ms=%.1f floor_ratio=%.2f (goal 1500 ms)\n", total,
              *std::max_element(totals[1].begin(), totals[1].end()), percentile(towers[1], 0.5), total / floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // A line at a time: a run at a million photos takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int64_t photos = argc > 1 ? std::atoll(argv[1]) : 100000;
  if (photos <= 0) photos = 100000;
  std::printf("cores       %u\n", std::thread::hardware_concurrency());
  Library lib;
  lib.dir = fs::temp_directory_path() / ("morvel-content-bench-" + std::to_string(::getpid()));
  fs::create_directories(lib.dir);
  lib.index = lib.dir / "index.db";
  for (size_t i = 0; i < lib.key.size(); ++i) lib.key[i] = static_cast<uint8_t>(i * 7 + 1);
  // As start-up does: every connection the search opens on its own (the
  // signatures' loader, the spare read-back connections) uses this key.
  morvel::vault::set_index_key(lib.key);

  auto t = Clock::now();
  must(morvel::bench::build_synthetic_index(lib.index, lib.key, photos));
  const double photos_s = ms_since(t) / 1000;
  t = Clock::now();
  must(morvel::bench::add_synthetic_embeddings(lib.index, lib.key, photos));
  std::printf("build       photos=%lld photos_s=%.1f embeddings_s=%.1f\n", static_cast<long long>(photos), photos_s,
              ms_since(t) / 1000);

  // The request loop's connection keeps a larger page cache; so does this one.
  morvel::db::Connection reader = must(morvel::db::open_index_read_only(lib.index));
  must(morvel::db::keep_pages_cached(reader));
  morvel::db::register_signature_cache(lib.index);

  shortlist_figures(reader);
  const double warm_p50 = warm_figures(reader, lib.index, photos);
  refresh_figures(reader, lib, photos, warm_p50);
  first_search_figures(reader, lib, write_text_models(lib));

  let_go(lib.index);
  std::error_code ec;
  fs::remove_all(lib.dir, ec);
  return 0;
}
