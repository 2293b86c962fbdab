// Times the index pass with the image tower against the bare tower. The
// floor is the tower's own session run on ready inputs, one photo after
// another, as fast as the runtime goes; the pass does everything else of a
// photo (reading, hashing, a scaled decode, thumbnails, colours, the
// 256-pixel resize) on the indexing workers while the tower's lock lets one
// photo through the model at a time, so its rate approaches the floor only
// as far as that work overlaps inference. Goal: a ratio of at least 0.90.
// The pass without the tower is timed too: when both saturate the cores,
// the rate cannot pass 1 / (1 / tower + 1 / pass without it), printed as
// the ceiling.
//
//   embed_bench [photos [photo size [models folder]]]
//   (defaults 96 and 4000x3000; without a folder holding the real image
//   model, the ViT-sized stand-in)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/quiet_log.h"
#include "bench/synthetic_photos.h"
#include "core/testing/run_tool.h"
#include "platform/memory.h"
#include "scan/embed.h"
#include "scan/index.h"
#include "scan/indexing_pool.h"
#include "scan/models.h"
#include "scan/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace onnx = morvel::platform::onnx;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "embed_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The floor: `runs` runs of the model's own session, set up as the tower's,
// on an input made ready beforehand.
double bare_tower(const fs::path& model, int runs) {
  onnx::Session session = must(morvel::scan::open_model_session(
      model, {.intra_op_threads = morvel::scan::processors_online(), .role = "model"}));
  morvel::scan::RgbImage square;
  square.width = square.height = morvel::scan::kTowerSide;
  square.rgb.resize(size_t{3} * square.width * square.height);
  for (size_t i = 0; i < square.rgb.size(); ++i) square.rgb[i] = static_cast<uint8_t>(i * 7 + i / 769);
  std::vector<float> values = morvel::scan::tower_input(square);
  onnx::Value input = must(onnx::Value::tensor(values, {1, 3, morvel::scan::kTowerSide, morvel::scan::kTowerSide}));
  auto run = [&] { (void)must(session.run({"pixel_values"}, {input.get()}, {"pooler_output"})); };
  for (int i = 0; i < 3; ++i) run();  // warmed up, as a tower is by its trial run
  const auto t = Clock::now();
  for (int i = 0; i < runs; ++i) run();
  return seconds_since(t);
}

// One index pass over the photos into a fresh index of its own.
double index_pass(const fs::path& dir, const std::string& name, morvel::scan::ImageTower* tower, int photos) {
  morvel::db::Connection conn = must(morvel::bench::index_of_photos(dir / (name + ".db"), dir / "photos"));
  morvel::agent::IndexControl control;
  const auto t = Clock::now();
  const auto report = must(morvel::scan::run_index_pass(conn, dir / (name + "-cache"), tower, control));
  const double seconds = seconds_since(t);
  if (report.done != static_cast<uint64_t>(photos)) die(name + ": " + morvel::scan::report_text(report));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  morvel::platform::reuse_freed_blocks(std::size_t{64} << 20, std::size_t{256} << 20);
  morvel::bench::log_warnings_only();
  int photos = argc > 1 ? std::atoi(argv[1]) : 96;
  if (photos <= 0) photos = 96;
  const std::string size = argc > 2 ? argv[2] : "4000x3000";
  const fs::path dir = fs::temp_directory_path() / ("morvel-embed-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "runtime");
  fs::copy_file(MORVEL_ONNXRUNTIME_LIBRARY, dir / "runtime" / "libonnxruntime.so");
  morvel::scan::set_runtime_folder(dir / "runtime");
  if (!morvel::scan::init_inference_runtime()) die("the inference runtime did not load");

  const bool stand_in = argc <= 3;
  const fs::path models = stand_in ? dir / "models" : fs::path(argv[3]);
  const fs::path model = models / std::string(morvel::scan::kImageModel);
  if (stand_in) {
    fs::create_directories(models);
    must(morvel::testing::run_tool({"/usr/bin/python3", MORVEL_MAKE_TOWER, "vit", model.string()}));
  }
  must(morvel::bench::make_photos(dir, photos, size));
  std::optional<morvel::scan::ImageTower> tower = morvel::scan::load_image_tower(models);
  if (!tower) die("the image model in " + models.string() + " did not load");
  (void)morvel::scan::indexing_pool();  // started before the clocks, as in a running agent

  double floor = 1e9;  // best of two
  for (int i = 0; i < 2; ++i) floor = std::min(floor, bare_tower(model, photos));
  const double without = index_pass(dir, "plain", nullptr, photos);
  const double with = index_pass(dir, "embedded", &*tower, photos);

  const int cores = morvel::scan::processors_online();
  const double tower_rate = photos / floor, plain_rate = photos / without, rate = photos / with;
  std::printf("model  %s, photos %s\n", stand_in ? "ViT-sized stand-in" : model.c_str(), size.c_str());
  std::printf("tower  cores=%d photos=%d seconds=%.3f photos_per_second=%.1f\n", cores, photos, floor, tower_rate);
  std::printf("plain  cores=%d photos=%d seconds=%.3f photos_per_second=%.1f (the pass without the tower)\n", cores,
              photos, without, plain_rate);
  std::printf("index  cores=%d photos=%d seconds=%.3f photos_per_second=%.1f ratio=%.2f (goal 0.90) ceiling=%.2f\n",
              cores, photos, with, rate, rate / tower_rate, 1.0 / (1.0 + tower_rate / plain_rate));
  tower.reset();
  fs::remove_all(dir);
  return 0;
}
