// Times the indexer's own work, each figure against a floor measured in the
// same run:
//   - a full-walk cycle over a library of 100,000 photo files already in the
//     index, against a bare recursive readdir and lstat of the same tree (and
//     the folder walk alone against the same floor, for what the cycle adds);
//   - a cycle with nothing to do, against the bare queries it cannot avoid
//     (the folder list and the three counts);
//   - the time from a file edit to "changes applied", through the real
//     watcher and indexer thread (p50 and p95; most of it is the one second
//     the indexer gathers further changes for);
//   - the same while the index pass works through photos without end (a
//     pass over a library of millions), against the idle figure: the pass
//     gives way after its batch, so an edit waits for one batch more;
//   - loading the places table, against reading its bytes, and positions
//     named per second.
//
//   indexer_bench [files] [edits]     (default 100000 and 20)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "agent/index/index_cycle.h"
#include "agent/index/indexer.h"
#include "agent/index/watch.h"
#include "bench/synthetic_photos.h"
#include "bench/synthetic_tree.h"
#include "core/log.h"
#include "db/folders.h"
#include "db/lib.h"
#include "db/text.h"
#include "scan/library_walk.h"
#include "scan/places.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace morvel;

// How often the indexer logged that a pass gave way.
std::atomic<int> gave_way{0};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "indexer_bench: %s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <typename F>
double best_of_three(F&& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    run();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

void report(const char* what, double seconds, double floor_seconds, const std::string& extra = {}) {
  std::printf("%-13s cores=%u ms=%.3f floor_ms=%.3f ratio=%.2f%s\n", what, std::thread::hardware_concurrency(),
              seconds * 1e3, floor_seconds * 1e3, floor_seconds / seconds, extra.c_str());
}

// The cycles over a library already in the index, as after the first one.
void time_cycles(const fs::path& dir, const fs::path& library, int64_t files) {
  db::Connection conn = must(db::open_index_with_key(dir / "index.db", nullptr), "opening the index");
  must(db::keep_pages_cached(conn), "sizing the page cache");
  must(db::add_folder(conn, library), "adding the folder");
  auto [wake, wake_rx] = make_channel<agent::IndexerWake>();
  agent::FolderWatch watch = agent::make_folder_watch(wake);
  const agent::IndexerConfig config{dir / "index.db", dir / "cache", dir / "models", std::nullopt};
  agent::IndexControl control;
  agent::IndexPhase phase;
  auto cycle = [&](bool walk_all) { must(agent::run_index_cycle(conn, config, control, phase, watch, walk_all), "a cycle"); };

  // The first walk records every file; the photos are then taken as
  // analysed, so the cycles below measure the indexer and not the passes.
  const std::vector<db::FolderRow> folders = must(db::list_folders(conn), "listing folders");
  for (const db::FolderRow& folder : folders)
    if (auto walk = scan::walk_library_folder(conn, folder, folders)) scan::finish_folder_walk(conn, *walk);
  must(conn.exec("UPDATE photo SET indexed_at = 1, texted_at = 1, faced_at = 1"), "marking photos analysed");

  const double floor = best_of_three([&] { (void)bench::bare_lstat_walk(library.string()); });
  const double walk = best_of_three([&] { cycle(true); });
  report("full walk", walk, floor, " files=" + std::to_string(files) + " goal_ratio=0.50");
  // The walk alone, without the cycle around it, for what the cycle adds.
  const double walk_only = best_of_three([&] {
    scan::Report ignored;
    const int64_t generation = must(db::folder_walk_gen(conn, 1), "claiming a generation");
    must(scan::walk_folder(conn, 1, generation, library, ignored), "walking");
    must(db::store_walk_gen(conn, 1, generation), "storing the generation");
  });
  report("walk alone", walk_only, floor);

  const double bare_queries = best_of_three([&] {
    for (int i = 0; i < 100; ++i) {
      must(db::list_folders(conn), "listing folders");
      for (const char* column : {"indexed_at", "texted_at", "faced_at"})
        must(conn.query_int64(std::string("SELECT count(*) FROM photo WHERE ") + column + " IS NULL"), "counting");
    }
  });
  const double idle = best_of_three([&] {
    for (int i = 0; i < 100; ++i) cycle(false);
  });
  report("no-op cycle", idle / 100, bare_queries / 100, " photos=" + std::to_string(files));
}

// Edits a file in `library` `edits` times, each once the last was applied (and
// `between` after it), through the real watcher and indexer thread; gives the
// seconds from each edit to "changes applied". `busy`, when given, runs once
// the first cycle is over and sets the indexer to work; it is handed the
// indexer's wake sender and gives a function that ends that work.
using Busy = std::function<std::function<void()>(const agent::IndexerWakeSender&)>;
std::vector<double> edit_latencies(const fs::path& dir, const fs::path& library, int edits,
                                   std::chrono::milliseconds between = {}, const Busy& busy = {}) {
  std::mutex mutex;
  std::condition_variable applied;
  size_t applied_count = 0;
  std::vector<double> latencies;
  Clock::time_point edited;
  bool walked = false;
  watch_log([&](LogLevel, std::string_view, std::string_view message, const std::vector<LogField>&) {
    std::lock_guard lock(mutex);
    if (message == "walked") walked = true;
    if (message == "indexing gave way to newer changes and carries on after them") ++gave_way;
    if (message != "changes applied") return;
    latencies.push_back(seconds_since(edited));
    ++applied_count;
    applied.notify_all();
  });

  auto control = std::make_shared<agent::IndexControl>();
  auto [wake, wake_rx] = make_channel<agent::IndexerWake>();
  agent::IndexerInputs in;
  in.index_path = dir / "index.db";
  in.cache = dir / "cache";
  in.models = dir / "models";
  in.control = control;
  auto phase = std::make_shared<agent::IndexPhase>();
  in.phase = phase;
  in.wake = std::move(wake_rx);
  in.wake_sender = wake;
  std::thread indexer(agent::indexer_thread, std::move(in));
  // The first cycle walks every folder; it is over once the phase is back at idle.
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (walked && phase->get() == agent::Phase::Idle) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::function<void()> end_busy;
  if (busy) end_busy = busy(wake);

  for (int i = 0; i < edits; ++i) {
    const fs::path photo = library / "year-2000" / "event-0" / ("edit-" + std::to_string(i) + ".jpg");
    std::unique_lock lock(mutex);
    edited = Clock::now();
    std::ofstream(photo) << "edited " << i;
    if (!applied.wait_for(lock, std::chrono::seconds(120), [&] { return applied_count > static_cast<size_t>(i); })) {
      std::fprintf(stderr, "indexer_bench: edit %d was not applied within 120 s\n", i);
      std::exit(1);
    }
    lock.unlock();
    std::this_thread::sleep_for(between);
  }
  if (end_busy) end_busy();
  control->set_stop();
  indexer.join();
  watch_log(nullptr);
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

double quantile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

double time_edits(const fs::path& dir, const fs::path& library, int edits) {
  const auto latencies = edit_latencies(dir, library, edits);
  std::printf("%-13s cores=%u edits=%d p50=%.3f p95=%.3f (seconds; the indexer gathers changes for 1 s)\n", "edit→applied",
              std::thread::hardware_concurrency(), edits, quantile(latencies, 0.5), quantile(latencies, 0.95));
  return quantile(latencies, 0.5);
}

// The same while the index pass works through real photos that are queued
// again as fast as it does them, so it never ends; edits come one at a time,
// further apart than the spacing after which a pass that gave way gives way
// again, as photos dropped into a folder now and then do.
void time_edits_during_pass(const fs::path& dir, const fs::path& library, int edits, double idle_p50) {
  const fs::path folder = dir / "pass";
  auto photos = must(bench::make_photos(folder, 128, "2000x1500"), "making the photos");
  db::Connection conn = must(db::open_index_with_key(dir / "index.db", nullptr), "opening the index");
  std::atomic<bool> requeueing{true};
  std::thread requeuer;
  const Busy busy = [&](const agent::IndexerWakeSender& wake) -> std::function<void()> {
    const int64_t id = must(db::add_folder(conn, folder / "photos"), "adding the photos");
    wake.send(agent::IndexerWake::LookAgain);
    requeuer = std::thread([&, id] {
      auto own = must(db::open_index_with_key(dir / "index.db", nullptr), "opening the index");
      while (requeueing) {
        (void)own.execute("UPDATE photo SET indexed_at = NULL WHERE folder_id = ?1 AND indexed_at IS NOT NULL",
                          std::vector<db::SqlValue>{id});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // Edits begin once the pass is under way.
    for (int i = 0; i < 600 && *conn.query_int64("SELECT count(*) FROM photo WHERE folder_id = " + std::to_string(id) +
                                                    " AND indexed_at IS NOT NULL") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return [&] {
      requeueing = false;
      requeuer.join();
    };
  };
  gave_way = 0;
  const auto latencies = edit_latencies(dir, library, edits, std::chrono::seconds(11), busy);
  const double p50 = quantile(latencies, 0.5);
  std::printf("%-13s cores=%u edits=%d p50=%.3f max=%.3f idle_p50=%.3f ratio=%.2f gave_way=%d (seconds; an endless "
              "index pass over %zu photos of 2000x1500)\n",
              "edit→applied during a pass", std::thread::hardware_concurrency(), edits, p50, latencies.back(), idle_p50,
              idle_p50 / p50, gave_way.load(), photos.size());
}

void time_places() {
  const fs::path folder = MORVEL_PLACES_DIR;
  const double floor = best_of_three([&] {
    std::string bytes;
    bytes.resize(fs::file_size(folder / "places.tsv"));
    const int fd = ::open((folder / "places.tsv").c_str(), O_RDONLY);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  scan::PlacesTable table;
  const double load = best_of_three([&] { table = must(scan::load_places(folder), "loading the places table"); });
  report("load places", load, floor, " places=" + std::to_string(table.entries.size()));

  // Positions near real places, as photos are taken, and some far at sea.
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> pick(0, table.entries.size() - 1);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2), lat(-60, 70), lon(-180, 180);
  std::vector<std::pair<double, double>> positions;
  for (int i = 0; i < 200000; ++i) {
    if (i % 10 == 0) {
      positions.emplace_back(lat(random), lon(random));
    } else {
      const scan::PlaceEntry& p = table.entries[pick(random)];
      positions.emplace_back(std::clamp(p.latitude + jitter(random), -90.0, 90.0), p.longitude + jitter(random));
    }
  }
  size_t named = 0;
  const auto t = Clock::now();
  for (const auto& [la, lo] : positions) named += scan::place_names_for(table, la, lo).country.has_value();
  const double seconds = seconds_since(t);
  std::printf("%-13s cores=%u positions=%zu with_country=%zu positions_per_second=%.0f\n", "name places",
              std::thread::hardware_concurrency(), positions.size(), named, positions.size() / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // The edited files are no real photos: the index pass's warnings about
  // them are not the benchmark's figures.
  set_log_sink({[](LogLevel level, std::string_view) { return level <= LogLevel::Error; },
                [](LogLevel, std::string_view target, std::string_view message, const std::vector<LogField>&) {
                  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                               static_cast<int>(message.size()), message.data());
                }});
  int64_t files = argc > 1 ? std::atoll(argv[1]) : 100000;
  if (files <= 0) files = 100000;
  const int edits = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const fs::path dir = fs::temp_directory_path() / ("morvel-indexer-bench-" + std::to_string(::getpid()));
  const fs::path library = dir / "library";
  fs::create_directories(library);
  bench::make_photo_tree(library, files);

  time_cycles(dir, library, files);
  const double idle_p50 = time_edits(dir, library, edits);
  time_edits_during_pass(dir, library, std::max(3, edits / 4), idle_p50);
  time_places();
  fs::remove_all(dir);
  return 0;
}
