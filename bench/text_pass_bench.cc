// Times the text pass with the real PP-OCRv4 detector and recogniser over
// photo-sized JPEGs (1600 x 1200, three lines of text each) on a fresh
// encrypted index. The floor is measured in the same run: the same two
// sessions run over the same inputs, prepared beforehand, one run after
// another as the sessions' locks let the pass run them, timed around the
// runs alone.
//
//   text_pass_bench [photos]        (default 200)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/quiet_log.h"
#include "core/process.h"
#include "db/lib.h"
#include "platform/memory.h"
#include "scan/decode.h"
#include "scan/indexing_pool.h"
#include "scan/ocr.h"
#include "scan/ocr_recognise.h"
#include "scan/text_pass.h"
#include "scan/walk.h"
#include "vault/key_slots.h"

namespace {

namespace fs = std::filesystem;
namespace onnx = morvel::platform::onnx;
using Clock = std::chrono::steady_clock;
using morvel::scan::OcrEngine;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "text_pass_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(morvel::Result<T> r) {
  if (!r) die(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Three lines of DejaVu Sans on a pale photo-sized canvas, rendered by
// ImageMagick, as many at a time as there are processors.
std::vector<fs::path> make_photos(const fs::path& folder, int photos, size_t parallel) {
  fs::create_directories(folder);
  std::vector<fs::path> files;
  std::vector<morvel::Process> running;
  auto finish = [&] {
    for (auto& p : running)
      if (!p.wait().success()) die("convert failed");
    running.clear();
  };
  for (int n = 0; n < photos; ++n) {
    files.push_back(folder / ("IMG_" + std::to_string(1000 + n) + ".jpg"));
    morvel::SpawnOptions o;
    o.argv = {"/usr/bin/convert", "-size", "1600x1200", "xc:rgb(236,232,220)",
              "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-fill", "rgb(30,30,40)",
              "-pointsize", "72", "-annotate", "+120+260", "Harbour Street " + std::to_string(n + 1),
              "-pointsize", "48", "-annotate", "+160+620", "Open daily from 9 to " + std::to_string(5 + n % 6),
              "-pointsize", "40", "-annotate", "+420+980", "Beach 2024 photo number " + std::to_string(n),
              "-type", "TrueColor", "-quality", "90", files.back().string()};
    o.stdout_mode = morvel::Stdio::Null;
    running.push_back(must(morvel::Process::spawn(o)));
    if (running.size() >= parallel) finish();
  }
  finish();
  return files;
}

// Each photo's detector input, then each of its regions' line inputs,
// prepared untimed; only the session runs are timed.
double bare_sessions(OcrEngine& engine, const std::vector<fs::path>& files) {
  double seconds = 0;
  auto timed = [&](morvel::scan::LockedSession& s, std::span<float> x, std::initializer_list<int64_t> shape,
                   const char* output) {
    onnx::Value input = must(onnx::Value::tensor(x, shape));
    const auto t = Clock::now();
    auto out = must(s.session.run({"x"}, {input.get()}, {output}));
    seconds += seconds_since(t);
    return out;
  };
  for (const fs::path& file : files) {
    const morvel::scan::RgbImage photo = must(morvel::scan::decode_photo(file, std::nullopt)).image;
    const auto size = morvel::scan::detector_input_size(photo.width, photo.height);
    std::vector<float> x = must(morvel::scan::detector_input(photo, size));
    auto map = timed(*engine.detector, x, {1, 3, size.height, size.width}, "sigmoid_0.tmp_0");
    const auto regions = morvel::scan::regions_to_read(
        morvel::scan::find_text_regions(must(map[0].floats()), size, photo.width, photo.height));
    for (const auto& region : regions) {
      auto line = must(morvel::scan::recogniser_input(photo, region));
      if (line) timed(*engine.recogniser, line->planes, {1, 3, morvel::scan::kLineHeight, line->width},
                      "softmax_11.tmp_0");
    }
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  morvel::platform::reuse_freed_blocks(std::size_t{64} << 20, std::size_t{256} << 20);
  morvel::bench::log_warnings_only();
  int photos = argc > 1 ? std::atoi(argv[1]) : 200;
  if (photos <= 0) photos = 200;
  const size_t workers = morvel::scan::default_worker_count();
  const fs::path dir = fs::temp_directory_path() / ("morvel-text-pass-bench-" + std::to_string(::getpid()));
  const auto files = make_photos(dir / "photos", photos, workers);

  // The real models under their catalogue names, and the runtime.
  const fs::path models = dir / "models";
  fs::create_directories(models);
  const std::pair<std::string_view, const char*> real_files[] = {
      {morvel::scan::kTextDetectorFile, "ch_PP-OCRv4_det_infer.onnx"},
      {morvel::scan::kTextRecogniserFile, "ch_PP-OCRv4_rec_infer.onnx"},
      {morvel::scan::kCharacterDictionaryFile, "ppocr_keys_v1.txt"},
  };
  for (const auto& [name, real] : real_files) fs::copy_file(fs::path(MORVEL_OCR_MODELS_DIR) / real, models / name);
  must(onnx::load_runtime(fs::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path()));
  std::optional<OcrEngine> engine = must(morvel::scan::load_ocr_engine(models));

  const double floor = bare_sessions(*engine, files);

  morvel::vault::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
  morvel::vault::set_index_key(key);
  morvel::vault::set_thumbnail_key(key);
  morvel::db::Connection conn = must(morvel::db::open_index(dir / "index.db"));
  must(conn.execute("INSERT INTO folder (id, path, added_at) VALUES (1, ?1, 0)",
                    std::vector<morvel::db::SqlValue>{(dir / "photos").string()}));
  morvel::scan::Report walked;
  must(morvel::scan::walk_folder(conn, 1, 1, dir / "photos", walked));
  must(conn.exec("UPDATE photo SET indexed_at = 1"));
  (void)morvel::scan::indexing_pool();  // started before the clock, as in a running agent

  morvel::agent::IndexControl control;
  const auto t = Clock::now();
  const auto report = must(morvel::scan::run_text_pass(conn, *engine, control));
  const double seconds = seconds_since(t);
  const auto lines = must(conn.query_int64("SELECT coalesce(sum(lines), 0) FROM photo_text")).value_or(0);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("floor  cores=%zu photos=%d seconds=%.3f photos_per_second=%.2f\n", workers, photos, floor,
              photos / floor);
  std::printf("text   cores=%zu photos=%llu lines=%lld seconds=%.3f photos_per_second=%.2f peak_rss_mib=%.0f "
              "ratio=%.2f\n",
              workers, static_cast<unsigned long long>(report.done), static_cast<long long>(lines), seconds,
              report.done / seconds, usage.ru_maxrss / 1024.0, floor / seconds);
  engine.reset();
  conn = morvel::db::Connection();
  fs::remove_all(dir);
  return report.done == static_cast<uint64_t>(photos) ? 0 : 1;
}
