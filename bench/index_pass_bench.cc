// Times the index pass over photo-sized JPEGs (4000 x 3000, with EXIF): hash,
// metadata, keywords, a scaled decode, two sealed thumbnails and colours per
// photo, stored in a fresh encrypted index. The floor is measured in the same
// run: the same files read and decoded by TurboJPEG at the same scale
// factors, on as many threads as the pass has workers, at the same lowered
// priority.
//
//   index_pass_bench [photos]        (default 300)
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/quiet_log.h"
#include "bench/synthetic_photos.h"
#include "db/lib.h"
#include "platform/memory.h"
#include "platform/priority.h"
#include "scan/decode.h"
#include "scan/index.h"
#include "scan/indexing_pool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "index_pass_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The floor: each file read and decoded by TurboJPEG at the pass's scale,
// photos taken from a shared counter by `threads` threads.
double bare_decode(const std::vector<fs::path>& files, size_t threads) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto t = Clock::now();
  std::vector<std::thread> workers;
  for (size_t w = 0; w < threads; ++w)
    workers.emplace_back([&] {
      (void)morvel::platform::lower_thread_priority();
      tjhandle tj = tjInitDecompress();
      std::vector<uint8_t> out;
      for (size_t i; (i = next++) < files.size();) {
        const auto bytes = read_file(files[i]);
        int w = 0, h = 0, sub = 0, cs = 0;
        if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &sub, &cs) != 0) failed = true;
        const uint32_t m = morvel::scan::index_scale_eighths(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1);
        const int sw = static_cast<int>((static_cast<uint64_t>(w) * m + 7) / 8);
        const int sh = static_cast<int>((static_cast<uint64_t>(h) * m + 7) / 8);
        out.resize(static_cast<size_t>(sw) * sh * 3);
        if (tjDecompress2(tj, bytes.data(), bytes.size(), out.data(), sw, 0, sh, TJPF_RGB, TJFLAG_LIMITSCANS) != 0)
          failed = true;
      }
      tjDestroy(tj);
    });
  for (auto& w : workers) w.join();
  if (failed) die("the floor could not decode a photo");
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator set up as the agent sets it.
  morvel::platform::reuse_freed_blocks(std::size_t{64} << 20, std::size_t{256} << 20);
  morvel::bench::log_warnings_only();
  int photos = argc > 1 ? std::atoi(argv[1]) : 300;
  if (photos <= 0) photos = 300;
  const fs::path dir = fs::temp_directory_path() / ("morvel-index-pass-bench-" + std::to_string(::getpid()));
  const auto files = must(morvel::bench::make_photos(dir, photos));
  const size_t workers = morvel::scan::default_worker_count();

  // Best of two, the second with the files in the page cache as for the pass.
  double floor = 1e9;
  for (int i = 0; i < 2; ++i) floor = std::min(floor, bare_decode(files, workers));

  morvel::db::Connection conn = must(morvel::bench::index_of_photos(dir / "index.db", dir / "photos"));
  (void)morvel::scan::indexing_pool();  // started before the clock, as in a running agent

  morvel::agent::IndexControl control;
  const auto t = Clock::now();
  const auto report = must(morvel::scan::run_index_pass(conn, dir / "cache", nullptr, control));
  const double seconds = seconds_since(t);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("floor  cores=%zu photos=%d seconds=%.3f photos_per_second=%.1f\n", workers, photos, floor,
              photos / floor);
  std::printf("index  cores=%zu photos=%llu seconds=%.3f photos_per_second=%.1f peak_rss_mib=%.0f ratio=%.2f\n",
              workers, static_cast<unsigned long long>(report.done), seconds, report.done / seconds,
              usage.ru_maxrss / 1024.0, floor / seconds);
  conn = morvel::db::Connection();
  fs::remove_all(dir);
  return report.done == static_cast<uint64_t>(photos) ? 0 : 1;
}
