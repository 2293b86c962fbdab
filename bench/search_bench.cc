// Times whole searches on a synthetic, encrypted library: browsing with and
// without each client filter, date phrases alone, and queries that take the
// words road (text, tags, memories, file names, people, places, colour,
// spelling correction), short words, words matching nothing and deep pages
// (bench/search_cases.cc). Printed: the core count and the seconds the
// library took to build, the floor measured in the same run (reading one
// 10-photo page of rows with photo_rows), then per search its p50 and p95
// beside that floor and as a ratio to it, against the goal (p50 <= 20 ms up
// to 100,000 photos, <= 50 ms above, for a million), and a digest of its
// answer (the page's photos, reasons and scores, "matched" and "capped"), so
// two builds' answers can be compared. A search bounded by work of its own
// (every match ranked, every face counted) also prints the bare statement
// doing that work as its own floor. Then the longest queries a search
// takes, against a second at p95.
//
//   search_bench [photos] [--library FILE] [--only TEXT]
//
// photos: default 100000. --library keeps the library in FILE: built there
// when missing, used as it is when it holds that many photos (the index's
// migrations apply on opening). --only times the searches whose name holds
// TEXT.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "bench/quiet_log.h"
#include "bench/search_cases.h"
#include "bench/synthetic_index.h"
#include "db/lib.h"
#include "db/photos.h"
#include "search/lib.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 3;
constexpr int kRuns = 21;
// A slow search is timed fewer times: runs stop once this much time has
// gone, after at least kFewestRuns.
constexpr double kBudgetSeconds = 3.0;
constexpr int kFewestRuns = 3;

double goal_ms(int64_t photos) { return photos <= 100000 ? 20.0 : 50.0; }

void die(const morvel::Error& e) {
  std::fprintf(stderr, "search_bench: %s\n", e.text().c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Figures {
  double p50_ms = 0;
  double p95_ms = 0;
};

Figures time_runs(const std::function<void()>& run) {
  const auto warm_start = Clock::now();
  for (int i = 0; i < kWarmUp; ++i) {
    run();
    if (std::chrono::duration<double>(Clock::now() - warm_start).count() > kBudgetSeconds / 3) break;
  }
  std::vector<double> ms;
  ms.reserve(kRuns);
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    auto one = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - one).count());
    if (i + 1 >= kFewestRuns && std::chrono::duration<double>(Clock::now() - start).count() > kBudgetSeconds) break;
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[(ms.size() * 95 + 99) / 100 - 1]};
}

// FNV-1a over everything a client is told about the answer.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const void* data, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
  }
  template <typename T>
  void add(const T& v) {
    add(&v, sizeof v);
  }
};

uint64_t answer_digest(const morvel::search::SearchOutcome& out) {
  Digest d;
  d.add(out.matched);
  d.add(out.capped);
  for (const morvel::search::FoundPhoto& p : out.photos) {
    d.add(p.row.id);
    d.add(std::bit_cast<uint32_t>(p.score));
    for (morvel::search::MatchReason r : p.why) d.add(r);
    d.add(uint8_t{0xff});
  }
  return d.h;
}

// A tokenizer vocabulary of the size the text model has, with the library's
// common words as whole tokens and generated ones for the rest.
morvel::search::TextTower synthetic_tower() {
  morvel::search::TokenIds vocabulary;
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "be", "da", "fe", "gu", "ho", "ji"};
  for (const char* word : {"beach", "sunset", "car", "dog", "family", "city", "red", "new", "york", "photo"}) {
    vocabulary.emplace(std::string(morvel::search::kWordStart) + word, static_cast<uint32_t>(vocabulary.size()));
  }
  for (size_t a = 0; a < std::size(syllables); ++a)
    for (size_t b = 0; b < std::size(syllables); ++b)
      for (size_t c = 0; c < std::size(syllables); ++c)
        for (size_t d = 0; d < 10 && vocabulary.size() < 32000; ++d) {
          std::string word = std::string(syllables[a]) + syllables[b] + syllables[c] + syllables[d];
          vocabulary.emplace(std::string(morvel::search::kWordStart) + word, static_cast<uint32_t>(vocabulary.size()));
          vocabulary.emplace(word, static_cast<uint32_t>(vocabulary.size()));
        }
  return morvel::search::text_tower_from_vocabulary(std::move(vocabulary));
}

struct Options {
  int64_t photos = 100000;
  std::filesystem::path library;  // empty: a fresh one, removed at the end
  std::string only;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--library" && i + 1 < argc) o.library = argv[++i];
    else if (arg == "--only" && i + 1 < argc) o.only = argv[++i];
    else if (std::atoll(argv[i]) > 0) o.photos = std::atoll(argv[i]);
    else {
      std::fprintf(stderr, "usage: search_bench [photos] [--library FILE] [--only TEXT]\n");
      std::exit(2);
    }
  }
  return o;
}

// The library at `path`: kept as it is when it holds `photos` photos, built
// there when missing. Answers the seconds building took (0 when kept).
double ready_library(const std::filesystem::path& path, const morvel::vault::Key32& key, int64_t photos) {
  if (std::filesystem::exists(path)) {
    auto conn = must(morvel::db::open_index_with_key(path, &key));
    auto count = must(conn.query_int64("SELECT count(*) FROM photo"));
    if (count.value_or(0) != photos) {
      std::fprintf(stderr, "search_bench: %s holds %lld photos, not %lld; remove it to build it again\n",
                   path.c_str(), static_cast<long long>(count.value_or(0)), static_cast<long long>(photos));
      std::exit(1);
    }
    return 0;
  }
  const auto start = Clock::now();
  must(morvel::bench::build_synthetic_index(path, key, photos));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Building logs each migration and the misspelt word its second search on
  // every run.
  morvel::bench::log_warnings_only();
  const Options options = parse_options(argc, argv);
  const int64_t photos = options.photos;
  std::filesystem::path dir;
  std::filesystem::path path = options.library;
  if (path.empty()) {
    dir = std::filesystem::temp_directory_path() / ("morvel-search-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = dir / "index.db";
  }
  morvel::vault::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const double build_seconds = ready_library(path, key, photos);
  {
    // Statistics as the agent refreshes them at start-up.
    auto writer = must(morvel::db::open_index_with_key(path, &key));
    must(morvel::db::refresh_planner_statistics(writer));
  }
  // The request loop's own connection: read-only, its pages kept cached.
  auto conn = must(morvel::db::open_index_read_only_with_key(path, &key));
  must(morvel::db::keep_search_pages_cached(conn));
  const morvel::search::TextTower tower = synthetic_tower();

  const double goal = goal_ms(photos);
  std::printf("cores=%u photos=%lld build_seconds=%.1f runs<=%d budget_s=%.0f warm_up<=%d goal_p50_ms=%.0f\n",
              std::thread::hardware_concurrency(), static_cast<long long>(photos), build_seconds, kRuns,
              kBudgetSeconds, kWarmUp, goal);

  const std::vector<int64_t> page = {17, 4242, 99, 12345, 777, 31337, 5, 60000, 808, 2024};
  const Figures floor = time_runs([&] { must(morvel::db::photo_rows(conn, page)); });
  std::printf("floor photo_rows page=10 p50_ms=%.3f p95_ms=%.3f\n", floor.p50_ms, floor.p95_ms);

  int over = 0;
  int timed = 0;
  for (const morvel::bench::SearchCase& c : morvel::bench::search_cases()) {
    if (!options.only.empty() && c.name.find(options.only) == std::string::npos) continue;
    morvel::search::SearchRequest request;
    request.filter = c.filter;
    request.limit = c.limit;
    request.offset = c.offset;
    request.faces_ready = true;  // the library's faces are found, so people counts apply
    morvel::search::SearchOutcome out;
    const Figures f = time_runs([&] { out = must(morvel::search::run_search(conn, &tower, c.query, request)); });
    ++timed;
    if (f.p50_ms > goal) ++over;
    std::string own_floor;
    if (!c.floor_sql.empty()) {
      const Figures bare = time_runs([&] {
        auto stmt = must(conn.prepare(c.floor_sql));
        must(stmt.run());
      });
      char text[96];
      std::snprintf(text, sizeof text, " own_floor_ms=%.3f p50_over_own_floor=%.2f", bare.p50_ms,
                    f.p50_ms / bare.p50_ms);
      own_floor = text;
    }
    std::printf("search %-34s matched=%-7llu capped=%d answer=%016llx p50_ms=%9.3f p95_ms=%9.3f floor_ms=%.3f"
                " p50_over_floor=%8.1f %s%s\n",
                ("\"" + c.name + "\"").c_str(), static_cast<unsigned long long>(out.matched), out.capped ? 1 : 0,
                static_cast<unsigned long long>(answer_digest(out)), f.p50_ms, f.p95_ms, floor.p50_ms,
                f.p50_ms / floor.p50_ms, f.p50_ms <= goal ? "within goal" : "OVER GOAL", own_floor.c_str());
    std::fflush(stdout);
  }
  std::printf("searches=%d over_goal=%d\n", timed, over);

  // The longest queries a search takes, each built to cost the most: the
  // library's commonest words, words one edit from them that spelling
  // correction looks up, and one word that the file-name list reads as a
  // thousand trigrams. Whatever the query, the request loop is held well
  // under a second.
  std::string common;
  std::string misspelt;
  const char* words[] = {"beach", "sunset", "harbour", "family", "street", "station", "market", "holiday"};
  for (size_t i = 0; i < morvel::search::kMaxQueryWords; ++i) {
    const std::string word = words[i % std::size(words)];
    common += (i ? " " : "") + word;
    misspelt += (i ? " " : "") + word.substr(0, 1 + i / std::size(words) % (word.size() - 1)) + "x" +
                word.substr(1 + i / std::size(words) % (word.size() - 1));
  }
  std::string long_word;
  while (long_word.size() + 4 <= morvel::search::kMaxQueryBytes) long_word += "0000";
  const std::pair<const char*, std::string> longest[] = {
      {"64 common words", common}, {"64 misspelt words", misspelt}, {"one word of 1024 bytes", long_word}};
  constexpr double kLongestGoalMs = 1000;
  for (const auto& [name, query] : longest) {
    if (!options.only.empty() && std::string(name).find(options.only) == std::string::npos) continue;
    uint64_t matched = 0;
    const Figures f = time_runs([&] {
      auto out = must(morvel::search::run_search(conn, &tower, query, {}));
      matched = out.matched;
    });
    std::printf("longest %-22s bytes=%-4zu matched=%-6llu p50_ms=%7.3f p95_ms=%7.3f p50_over_floor=%6.1f %s\n", name,
                query.size(), static_cast<unsigned long long>(matched), f.p50_ms, f.p95_ms, f.p50_ms / floor.p50_ms,
                f.p95_ms <= kLongestGoalMs ? "within a second" : "OVER A SECOND");
  }

  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
