// Decoding throughput of the decode helper: HEIC photos of 4032 × 3024 made
// at start with libheif's encoder, answered at max 2048 by `morvel-decode`
// processes (each asked the photo's size first, as the agent does for the
// decode budget, and held to the memory set aside from it), against the
// floor of decoding the same files to full-size RGB with libheif in this
// process on one decoding thread each. The helper adds the process, the size
// request, the scaling, the colour step and the frame's trip through a pipe;
// the ratio shows what that costs.
//
//   decode_bench [files]      (default 20)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "decode/heif_ptr.h"
#include "decode/testing/heic_writer.h"
#include "decode/testing/helper_process.h"
#include "scan/decode.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvel::decode::HeifPtr;
using morvel::decode::testing::HelperProcess;

void die(const std::string& what) {
  std::fprintf(stderr, "decode_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A photo-like picture: broad colour waves with a little grain, different
// for every seed.
morvel::decode::testing::Picture photo(uint32_t seed) {
  morvel::decode::testing::Picture p{4032, 3024, false, {}};
  p.pixels.resize(std::size_t{p.width} * p.height * 3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-3, 3);
  const double phase = seed * 0.7;
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const double wave = 0.5 + 0.5 * std::sin(x / 180.0 + phase) * std::cos(y / 140.0 - phase);
      uint8_t* px = p.at(x, y);
      px[0] = uint8_t(std::clamp(int(255 * wave * x / p.width) + grain(rng), 0, 255));
      px[1] = uint8_t(std::clamp(int(200 * (1 - wave)) + grain(rng), 0, 255));
      px[2] = uint8_t(std::clamp(int(255.0 * y / p.height) + grain(rng), 0, 255));
    }
  return p;
}

// Runs `work(thread, i)` for every i below `count` on `threads` threads.
void run_on(int threads, std::size_t count, const std::function<void(int thread, std::size_t i)>& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (std::size_t i; (i = next++) < count;) work(t, i);
    });
  for (auto& th : pool) th.join();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The floor: libheif alone, the whole picture to interleaved RGB.
void bare_decode(const std::string& path) {
  HeifPtr<heif_context> ctx(heif_context_alloc());
  heif_context_set_max_decoding_threads(ctx.get(), 0);
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  const bool decoded = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code == heif_error_Ok &&
                       heif_context_get_primary_image_handle(ctx.get(), &handle).code == heif_error_Ok &&
                       heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
                               .code == heif_error_Ok;
  HeifPtr<heif_image_handle> owned_handle(handle);
  HeifPtr<heif_image> owned_image(image);
  if (!decoded) die("libheif could not decode " + path);
}

void report(int workers, std::size_t files, double floor_s, double helper_s) {
  // Each total is the time the workers spent, so files / (total / workers)
  // is the rate with `workers` decoding side by side.
  const double floor_rate = files * workers / floor_s, helper_rate = files * workers / helper_s;
  std::printf("%d at a time: bare libheif %.2f files/s, helper %.2f files/s, ratio %.2f\n", workers, floor_rate,
              helper_rate, helper_rate / floor_rate);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  heif_init(nullptr);

  morvel::testing::TempDir dir;
  std::vector<std::string> paths(files);
  morvel::decode::testing::HeicOptions options;
  options.quality = 70;
  options.preset = "ultrafast";
  const auto making = Clock::now();
  run_on(4, files, [&](int, std::size_t i) {
    paths[i] = dir.file("photo-" + std::to_string(i) + ".heic");
    must(morvel::decode::testing::write_heic(paths[i], photo(uint32_t(i + 1)), options));
  });
  std::printf("made %zu HEIC files of 4032x3024 in %.1f s\n", files, seconds_since(making));

  // Every worker decodes each of its files both ways, one after the other,
  // so that the load of a shared machine falls on floor and helper alike.
  for (int workers : {1, 4}) {
    std::vector<HelperProcess> helpers;
    for (int t = 0; t < workers; ++t) helpers.push_back(must(HelperProcess::start(MORVEL_DECODE_BINARY)));
    std::vector<double> floor_s(workers), helper_s(workers);
    run_on(workers, files, [&](int t, std::size_t i) {
      auto start = Clock::now();
      bare_decode(paths[i]);
      floor_s[t] += seconds_since(start);
      start = Clock::now();
      // As the agent asks: the size first, for the decode budget, then the frame.
      auto size = must(helpers[t].ask_size(paths[i]));
      if (size.width() != 4032 || size.height() != 3024) die("the helper told the size " + size.line);
      const uint64_t memory = morvel::scan::heic_decode_bytes(size.width(), size.height());
      auto answer = must(helpers[t].ask(morvel::decode::testing::request_line(paths[i], 2048, memory)));
      if (answer.width() != 2048 || answer.height() != 1536) die("the helper answered " + answer.line);
      helper_s[t] += seconds_since(start);
    });
    double floor_total = 0, helper_total = 0;
    for (int t = 0; t < workers; ++t) floor_total += floor_s[t], helper_total += helper_s[t];
    report(workers, files, floor_total, helper_total);
  }
  heif_deinit();
  return 0;
}
