// Times whole searches on a synthetic, encrypted library: browsing with and
// without a filter, and queries that take the words road (text, tags,
// memories, file names, people, places, colour, spelling correction).
// Printed: the core count and the seconds the library took to build, then
// p50 and p95 per query against the goal (p50 <= 20 ms up to 100,000 photos,
// <= 50 ms above, for a million) and as a ratio to the floor measured in the
// same run: reading one 10-photo page of rows with photo_rows. Then the
// longest queries a search takes, against a second at p95.
//
//   search_bench [photos]        (default 100000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "bench/quiet_log.h"
#include "bench/synthetic_index.h"
#include "db/lib.h"
#include "db/photos.h"
#include "search/lib.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 5;
constexpr int kRuns = 50;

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
  for (int i = 0; i < kWarmUp; ++i) run();
  std::vector<double> ms;
  ms.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[(ms.size() * 95 + 99) / 100 - 1]};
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

}  // namespace

int main(int argc, char** argv) {
  // Building logs each migration and the misspelt word its second search on
  // every run.
  morvel::bench::log_warnings_only();
  int64_t photos = argc > 1 ? std::atoll(argv[1]) : 100000;
  if (photos <= 0) photos = 100000;
  auto dir = std::filesystem::temp_directory_path() / ("morvel-search-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "index.db";
  morvel::vault::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const auto build_start = Clock::now();
  must(morvel::bench::build_synthetic_index(path, key, photos));
  const double build_seconds = std::chrono::duration<double>(Clock::now() - build_start).count();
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
  std::printf("cores=%u photos=%lld build_seconds=%.1f runs=%d warm_up=%d goal_p50_ms=%.0f\n",
              std::thread::hardware_concurrency(), static_cast<long long>(photos), build_seconds, kRuns, kWarmUp,
              goal);

  const std::vector<int64_t> page = {17, 4242, 99, 12345, 777, 31337, 5, 60000, 808, 2024};
  const Figures floor = time_runs([&] { must(morvel::db::photo_rows(conn, page)); });
  std::printf("floor photo_rows page=10 p50_ms=%.3f p95_ms=%.3f\n", floor.p50_ms, floor.p95_ms);

  struct Case {
    const char* name;
    const char* query;
    morvel::db::PhotoFilter filter;
  };
  morvel::db::PhotoFilter red;
  red.colour = 3;
  morvel::db::PhotoFilter in_2019;
  in_2019.captured_from = 1546300800;
  in_2019.captured_to = 1577836799;
  const Case cases[] = {
      {"browse", "", {}},
      {"browse colour red", "", red},
      {"browse 2019", "", in_2019},
      {"beach", "beach", {}},
      {"beach 2019", "beach 2019", {}},
      {"red car", "red car", {}},
      {"new york", "new york", {}},
      {"recieve (misspelt)", "recieve", {}},
      // A broad word whose candidates the colour filter tests one by one.
      {"beach colour red", "beach", red},
  };
  for (const Case& c : cases) {
    morvel::search::SearchRequest request;
    request.filter = c.filter;
    uint64_t matched = 0;
    const Figures f = time_runs([&] {
      auto out = must(morvel::search::run_search(conn, &tower, c.query, request));
      matched = out.matched;
    });
    std::printf("search %-20s matched=%-6llu p50_ms=%7.3f p95_ms=%7.3f p50_over_floor=%6.1f %s\n", c.name,
                static_cast<unsigned long long>(matched), f.p50_ms, f.p95_ms, f.p50_ms / floor.p50_ms,
                f.p50_ms <= goal ? "within goal" : "OVER GOAL");
  }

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
    uint64_t matched = 0;
    const Figures f = time_runs([&] {
      auto out = must(morvel::search::run_search(conn, &tower, query, {}));
      matched = out.matched;
    });
    std::printf("longest %-22s bytes=%-4zu matched=%-6llu p50_ms=%7.3f p95_ms=%7.3f p50_over_floor=%6.1f %s\n", name,
                query.size(), static_cast<unsigned long long>(matched), f.p50_ms, f.p95_ms, f.p50_ms / floor.p50_ms,
                f.p95_ms <= kLongestGoalMs ? "within a second" : "OVER A SECOND");
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
