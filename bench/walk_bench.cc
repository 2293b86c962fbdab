// Times the folder walk over a large library: 100,000 photo files in about
// 1,000 folders, walked into a fresh encrypted index, then walked again
// unchanged (best of three). The floor is measured in the same run: a bare
// recursive readdir and lstat of the same tree (best of three), the least
// any walk must do. The ratio is the floor's time over the walk's.
//
//   walk_bench [files]          (default 100000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/quiet_log.h"
#include "bench/synthetic_tree.h"
#include "db/lib.h"
#include "scan/walk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "walk_bench: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void report(const char* what, int64_t files, double seconds, double floor_seconds) {
  std::printf("%-9s cores=%u files=%lld seconds=%.3f files_per_second=%.0f ratio=%.2f\n", what,
              std::thread::hardware_concurrency(), static_cast<long long>(files), seconds, files / seconds,
              floor_seconds / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  morvel::bench::log_warnings_only();
  int64_t files = argc > 1 ? std::atoll(argv[1]) : 100000;
  if (files <= 0) files = 100000;
  const fs::path dir = fs::temp_directory_path() / ("morvel-walk-bench-" + std::to_string(::getpid()));
  const fs::path library = dir / "library";
  fs::create_directories(library);
  morvel::bench::make_photo_tree(library, files);

  // Best of three, after the tree is in the page cache as it is for the walks.
  double floor = 1e9;
  int64_t seen = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    seen = morvel::bench::bare_lstat_walk(library.string());
    floor = std::min(floor, seconds_since(t));
  }
  report("floor", seen, floor, floor);

  morvel::vault::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
  morvel::db::Connection conn = must(morvel::db::open_index_with_key(dir / "index.db", &key));
  // As the indexer keeps its connection: a page cache that holds a large
  // library's hot pages between batches.
  must(morvel::db::keep_pages_cached(conn));
  must(conn.execute("INSERT INTO folder (id, path, added_at) VALUES (1, ?1, 0)",
                    std::vector<morvel::db::SqlValue>{library.string()}));

  morvel::scan::Report first;
  auto t = Clock::now();
  must(morvel::scan::walk_folder(conn, 1, 1, library, first));
  report("first", static_cast<int64_t>(first.added), seconds_since(t), floor);

  // Best of three, as the floor.
  morvel::scan::Report again;
  double rewalk = 1e9;
  for (int64_t generation = 2; generation <= 4; ++generation) {
    again = {};
    t = Clock::now();
    must(morvel::scan::walk_folder(conn, 1, generation, library, again));
    rewalk = std::min(rewalk, seconds_since(t));
  }
  report("re-walk", static_cast<int64_t>(again.unchanged), rewalk, floor);

  conn = morvel::db::Connection();
  fs::remove_all(dir);
  return first.added == static_cast<uint64_t>(seen) && again.unchanged == first.added ? 0 : 1;
}
