// Measures the memory of one indexing cycle with every model there: the
// ViT-sized stand-in image model, the real text-recognition models and the
// stand-in face models, over a library of new photos, so that the index,
// text and faces passes and the regrouping all run. Figures, each the peak
// resident size of the process (VmHWM):
//   - index: from the start of the cycle to the end of the index pass;
//   - later: from the start of the text pass to the end of the cycle, where
//     only the text and face models are needed;
//   - cycle: the whole cycle;
// and the resident size and thread count as the text pass begins. The floor
// is the same cycle without the image model, measured in the same run. Each
// cycle runs in a fresh process of its own (this program, started again),
// so neither inherits the other's allocations.
//
//   cycle_memory_bench [photos [photo size]]     (default 24 and 2000x1500)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/index/index_cycle.h"
#include "agent/index/watch.h"
#include "bench/quiet_log.h"
#include "bench/synthetic_photos.h"
#include "core/process.h"
#include "core/testing/run_tool.h"
#include "db/settings.h"
#include "platform/memory.h"
#include "scan/faces.h"
#include "scan/models.h"
#include "scan/ocr.h"
#include "scan/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace morvel;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cycle_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r) {
  if (!r) die(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A line of /proc/self/status, in KiB.
int64_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  return -1;
}

// Starts a new peak: VmHWM falls back to the present resident size.
void reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, "5", 1) != 1) die("/proc/self/clear_refs cannot be written");
  ::close(fd);
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The library's models: the runtime, the text and face models, and with
// `tower` the stand-in image model.
fs::path models_folder(const fs::path& dir, bool tower) {
  const fs::path models = dir / (tower ? "models-tower" : "models-plain");
  fs::create_directories(models / "runtime");
  fs::copy_file(MORVEL_ONNXRUNTIME_LIBRARY, models / "runtime" / "libonnxruntime.so");
  const std::pair<std::string_view, const char*> text[] = {
      {scan::kTextDetectorFile, "ch_PP-OCRv4_det_infer.onnx"},
      {scan::kTextRecogniserFile, "ch_PP-OCRv4_rec_infer.onnx"},
      {scan::kCharacterDictionaryFile, "ppocr_keys_v1.txt"},
  };
  for (const auto& [name, real] : text) fs::copy_file(fs::path(MORVEL_OCR_MODELS_DIR) / real, models / name);
  must(testing::run_tool({"/usr/bin/python3", MORVEL_MAKE_FACE_MODELS, "detector",
                          (models / std::string(scan::kFaceDetectorModel)).string()}));
  must(testing::run_tool({"/usr/bin/python3", MORVEL_MAKE_FACE_MODELS, "recogniser",
                          (models / std::string(scan::kFaceRecogniserModel)).string()}));
  if (tower)
    must(testing::run_tool(
        {"/usr/bin/python3", MORVEL_MAKE_TOWER, "vit", (models / std::string(scan::kImageModel)).string()}));
  return models;
}

// One cycle over the photos into a fresh index; prints one line of figures
// (KiB): index, later, cycle, the resident size and threads as the text
// pass begins.
void child(const fs::path& dir, const fs::path& models, const std::string& name) {
  platform::reuse_freed_blocks(std::size_t{64} << 20, std::size_t{256} << 20);  // as the agent does
  bench::log_warnings_only();
  scan::set_runtime_folder(models / "runtime");
  db::Connection conn = must(bench::index_of_photos(dir / (name + ".db"), dir / "photos"));
  must(db::set_setting(conn, db::kFacesFind, "1"));
  const agent::IndexerConfig config{dir / (name + ".db"), dir / (name + "-cache"), models, std::nullopt};
  agent::IndexControl control;
  agent::IndexPhase phase;
  auto [wake, wake_rx] = make_channel<agent::IndexerWake>();
  agent::FolderWatch watch = agent::make_folder_watch(wake);

  // Watches the phase byte: the peak so far is the index pass's once the
  // text pass begins.
  std::atomic<bool> done{false};
  int64_t index_peak = -1, rss_at_text = -1, cycle_peak = 0;
  size_t threads_at_text = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      if (index_peak < 0 && phase.value.load() >= static_cast<uint8_t>(agent::Phase::Reading)) {
        index_peak = status_kib("VmHWM");
        rss_at_text = status_kib("VmRSS");
        threads_at_text = thread_count() - 1;  // less this watcher
        reset_peak();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  reset_peak();
  must(agent::run_index_cycle(conn, config, control, phase, watch, true));
  done.store(true);
  watcher.join();
  const int64_t last_peak = status_kib("VmHWM");
  if (index_peak < 0) die(name + ": the text pass never began");
  cycle_peak = std::max(index_peak, last_peak);
  const int64_t texted = conn.query_int64("SELECT count(*) FROM photo WHERE texted_at IS NOT NULL")->value_or(0);
  const int64_t faced = conn.query_int64("SELECT count(*) FROM photo WHERE faced_at IS NOT NULL")->value_or(0);
  std::printf("%lld %lld %lld %lld %zu %lld %lld\n", static_cast<long long>(index_peak),
              static_cast<long long>(last_peak), static_cast<long long>(cycle_peak),
              static_cast<long long>(rss_at_text), threads_at_text, static_cast<long long>(texted),
              static_cast<long long>(faced));
}

struct Figures {
  int64_t index = 0, later = 0, cycle = 0, rss_at_text = 0;
  size_t threads_at_text = 0;
  int64_t texted = 0, faced = 0;
};

Figures run_child(const fs::path& dir, const fs::path& models, const std::string& name) {
  SpawnOptions o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--child", dir.string(), models.string(), name};
  o.stdout_mode = Stdio::Pipe;
  auto process = must(Process::spawn(o));
  auto out = must(process.read_all(std::chrono::minutes(30)));
  if (!out.status.success()) die(name + ": the cycle failed: " + out.status.text());
  Figures f;
  std::istringstream line(out.out);
  if (!(line >> f.index >> f.later >> f.cycle >> f.rss_at_text >> f.threads_at_text >> f.texted >> f.faced))
    die(name + ": no figures in \"" + out.out + "\"");
  return f;
}

void report(const char* what, int64_t kib, int64_t floor_kib) {
  std::printf("%-14s cores=%u MiB=%.1f floor_MiB=%.1f ratio=%.2f\n", what, std::thread::hardware_concurrency(),
              kib / 1024.0, floor_kib / 1024.0, static_cast<double>(kib) / static_cast<double>(floor_kib));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    child(argv[2], argv[3], argv[4]);
    return 0;
  }
  int photos = argc > 1 ? std::atoi(argv[1]) : 24;
  if (photos <= 0) photos = 24;
  const std::string size = argc > 2 ? argv[2] : "2000x1500";
  const fs::path dir = fs::temp_directory_path() / ("morvel-cycle-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  must(bench::make_photos(dir, photos, size));
  const fs::path with_tower = models_folder(dir, true), without = models_folder(dir, false);

  const Figures floor = run_child(dir, without, "plain");
  const Figures tower = run_child(dir, with_tower, "tower");
  if (tower.texted != photos || tower.faced != photos || floor.texted != photos || floor.faced != photos)
    die("not every photo went through the text and faces passes");
  std::printf("photos %d of %s; the floor is the same cycle without the image model\n", photos, size.c_str());
  report("index pass", tower.index, floor.index);
  report("later steps", tower.later, floor.later);
  report("cycle", tower.cycle, floor.cycle);
  report("rss at text", tower.rss_at_text, floor.rss_at_text);
  std::printf("%-14s cores=%u threads=%zu floor_threads=%zu\n", "threads", std::thread::hardware_concurrency(),
              tower.threads_at_text, floor.threads_at_text);
  fs::remove_all(dir);
  return 0;
}
