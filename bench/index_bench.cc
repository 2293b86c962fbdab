// Times the index's hot reads on a synthetic, encrypted library: opening it,
// filtering a search shortlist with typical filters, and reading a page of
// photo rows.
//
//   index_bench [photos]        (default 100000)
//   MORVEL_BENCH_ANALYZE=none|1 planner statistics: none, or a full ANALYZE in
//                               place of the agent's start-up refresh
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>
#include <algorithm>

#include "bench/synthetic_index.h"
#include "db/lib.h"
#include "db/photos.h"

namespace {

using morvel::db::Connection;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void die(const morvel::Error& e) {
  std::fprintf(stderr, "index_bench: %s\n", e.text().c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t photos = argc > 1 ? std::atoll(argv[1]) : 100000;
  if (photos <= 0) photos = 100000;
  auto dir = std::filesystem::temp_directory_path() / ("morvel-index-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "index.db";
  morvel::vault::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);

  auto t = Clock::now();
  must(morvel::bench::build_synthetic_index(path, key, photos));
  std::printf("build       photos=%lld seconds=%.3f rows_per_second=%.0f\n", static_cast<long long>(photos),
              seconds_since(t), photos / seconds_since(t));

  const int kOpens = 20;
  t = Clock::now();
  for (int i = 0; i < kOpens; ++i) must(morvel::db::open_index_with_key(path, &key));
  double open_s = seconds_since(t) / kOpens;
  std::printf("open        photos=%lld seconds=%.6f opens_per_second=%.1f\n", static_cast<long long>(photos), open_s,
              1.0 / open_s);

  Connection conn = must(morvel::db::open_index_with_key(path, &key));
  // The planner's statistics are refreshed as the agent does at start-up, so
  // the figures are those of the agent's own queries. MORVEL_BENCH_ANALYZE
  // compares: "none" leaves the planner without statistics, "1" runs a full
  // ANALYZE instead.
  const char* analyze_env = std::getenv("MORVEL_BENCH_ANALYZE");
  const std::string analyze = analyze_env ? analyze_env : "start";
  if (analyze == "1") must(conn.exec("ANALYZE"));
  else if (analyze != "none") must(morvel::db::refresh_planner_statistics(conn));
  std::printf("statistics  %s\n", analyze == "1" ? "full ANALYZE" : analyze == "none" ? "none" : "as at start-up");
  // A search shortlist: every seventh photo, shuffled.
  std::vector<int64_t> shortlist;
  for (int64_t id = 1; id <= photos; id += 7) shortlist.push_back(id);
  std::shuffle(shortlist.begin(), shortlist.end(), std::mt19937_64(7));

  struct Case {
    const char* name;
    morvel::db::PhotoFilter filter;
  };
  const Case cases[] = {
      {"year", {.captured_from = 1577836800, .captured_to = 1609459199}},
      {"summer", {.months = {6, 7, 8}}},
      {"red", {.colour = 3}},
      {"formats", {.formats = {"jpeg", "heic"}}},
      {"text", {.has_text = true}},
      {"mixed", {.captured_from = 1420070400, .months = {12}, .colour = 1, .formats = {"jpeg"}}},
  };
  for (const Case& c : cases) {
    const int kRounds = 5;
    size_t kept = 0;
    t = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto sql = morvel::db::filter_clauses(c.filter);
      (void)sql;
      kept = must(morvel::db::filter_photo_ids(conn, c.filter, shortlist)).size();
    }
    double s = seconds_since(t) / kRounds;
    std::printf("filter %-8s photos=%lld ids=%zu kept=%zu seconds=%.6f rows_per_second=%.0f\n", c.name,
                static_cast<long long>(photos), shortlist.size(), kept, s, shortlist.size() / s);
  }

  std::vector<int64_t> page(shortlist.begin(), shortlist.begin() + std::min<size_t>(200, shortlist.size()));
  const int kPages = 200;
  size_t rows = 0;
  t = Clock::now();
  for (int i = 0; i < kPages; ++i) rows += must(morvel::db::photo_rows(conn, page)).size();
  double s = seconds_since(t);
  std::printf("photo_rows  photos=%lld ids=%zu seconds=%.6f rows_per_second=%.0f\n", static_cast<long long>(photos),
              page.size(), s / kPages, rows / s);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
