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
#include "core/process.h"
#include "db/lib.h"
#include "platform/memory.h"
#include "platform/priority.h"
#include "scan/decode.h"
#include "scan/index.h"
#include "scan/indexing_pool.h"
#include "scan/walk.h"
#include "vault/key_slots.h"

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

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A minimal little-endian EXIF block: Make, DateTimeOriginal (which varies
// per photo, so every file's content and hash differ).
std::vector<uint8_t> exif_app1(int n) {
  const std::string make = "Bench Camera";
  char date[20];
  std::snprintf(date, sizeof date, "2021:%02d:%02d 12:%02d:%02d", 1 + n % 12, 1 + n % 28, n / 60 % 60, n % 60);
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) { tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto u32 = [&](uint32_t v) { tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
  const uint32_t ifd0_end = 8 + 2 + 2 * 12 + 4, exif_end = ifd0_end + 2 + 12 + 4;
  u16(2);
  u16(0x010F), u16(2), u32(static_cast<uint32_t>(make.size() + 1)), u32(exif_end);
  u16(0x8769), u16(4), u32(1), u32(ifd0_end);
  u32(0);
  u16(1);
  u16(0x9003), u16(2), u32(20), u32(exif_end + static_cast<uint32_t>(make.size() + 1));
  u32(0);
  tiff.insert(tiff.end(), make.begin(), make.end());
  tiff.push_back(0);
  tiff.insert(tiff.end(), date, date + 20);
  const size_t length = tiff.size() + 8;
  std::vector<uint8_t> app1;
  app1.reserve(length + 2);
  for (uint8_t b : {uint8_t{0xFF}, uint8_t{0xE1}, uint8_t(length >> 8), uint8_t(length)}) app1.push_back(b);
  for (char c : std::string_view("Exif\0\0", 6)) app1.push_back(static_cast<uint8_t>(c));
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  return app1;
}

// A few photo-like bases from ImageMagick (fractal noise: busy, like real
// photos, for the entropy decoder), then one file per photo, each with its
// own EXIF block.
std::vector<fs::path> make_photos(const fs::path& folder, int photos) {
  fs::create_directories(folder);
  const int bases = std::min(photos, 8);
  std::vector<morvel::Process> running;
  for (int b = 0; b < bases; ++b) {
    morvel::SpawnOptions o;
    o.argv = {"/usr/bin/convert", "-seed", std::to_string(b + 1), "-size", "4000x3000", "plasma:",
              "-blur", "0x1", "-quality", "90", (folder / ("base-" + std::to_string(b) + ".jpg")).string()};
    o.stdout_mode = morvel::Stdio::Null;
    running.push_back(must(morvel::Process::spawn(o)));
  }
  for (auto& p : running)
    if (!p.wait().success()) die("convert failed");
  std::vector<fs::path> files;
  for (int n = 0; n < photos; ++n) {
    const auto base = read_file(folder / ("base-" + std::to_string(n % bases) + ".jpg"));
    std::vector<uint8_t> photo(base.begin(), base.begin() + 2);
    const auto app1 = exif_app1(n);
    photo.insert(photo.end(), app1.begin(), app1.end());
    photo.insert(photo.end(), base.begin() + 2, base.end());
    files.push_back(folder / "photos" / ("IMG_" + std::to_string(1000 + n) + ".jpg"));
    fs::create_directories(files.back().parent_path());
    write_file(files.back(), photo);
  }
  for (int b = 0; b < bases; ++b) fs::remove(folder / ("base-" + std::to_string(b) + ".jpg"));
  return files;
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
  const auto files = make_photos(dir, photos);
  const size_t workers = morvel::scan::default_worker_count();

  // Best of two, the second with the files in the page cache as for the pass.
  double floor = 1e9;
  for (int i = 0; i < 2; ++i) floor = std::min(floor, bare_decode(files, workers));

  morvel::vault::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
  morvel::vault::set_index_key(key);
  morvel::vault::set_thumbnail_key(key);
  morvel::db::Connection conn = must(morvel::db::open_index(dir / "index.db"));
  must(morvel::db::keep_pages_cached(conn));
  must(conn.execute("INSERT INTO folder (id, path, added_at) VALUES (1, ?1, 0)",
                    std::vector<morvel::db::SqlValue>{(dir / "photos").string()}));
  morvel::scan::Report walked;
  must(morvel::scan::walk_folder(conn, 1, 1, dir / "photos", walked));
  (void)morvel::scan::indexing_pool();  // started before the clock, as in a running agent

  morvel::agent::IndexControl control;
  const auto t = Clock::now();
  const auto report = must(morvel::scan::run_index_pass(conn, dir / "cache", control));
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
