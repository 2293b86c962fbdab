// Thumbnails on request and the decode helper pool, each against the bare
// work in the same run:
// - a miss (1440 and 2048 pixels from a 12 MP JPEG, through the thumbnailer
//   thread: decode, resize, encode, seal, place) against a full decode plus
//   one Lanczos3 resize of the same file;
// - a hit (the cached file read and opened with the key) against a bare read
//   of the same file;
// - four threads decoding through the pool, with a stand-in helper sending
//   2048 × 1536 frames, against four bare pipes carrying the same frames.
//
//   thumbnail_bench [photos]      (default 6)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/index/decoder.h"
#include "agent/index/thumbnailer.h"
#include "agent/testing/fake_decoder.h"
#include "bench/quiet_log.h"
#include "core/process.h"
#include "core/testing/run_tool.h"
#include "core/testing/temp_dir.h"
#include "db/lib.h"
#include "scan/decode.h"
#include "scan/resize.h"
#include "scan/thumbs.h"
#include "vault/key_slots.h"
#include "vault/private_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace morvel;

// Prints the reason and exits with status 1, so any failed step ends the run instead of leaving a
// figure that timed the wrong work.
void die(const std::string& what) {
  std::fprintf(stderr, "thumbnail_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result or dies with its error text; for Result<void> the if constexpr skips the
// return, so one helper serves both kinds of call.
template <typename T>
T must(Result<T> r) {
  if (!r) die(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Photo i gets 32 bytes all equal to i + 1, so its cache path can be rebuilt from i alone; the
// byte wraps at 256, so hashes stay distinct only while count is at most 256.
std::vector<uint8_t> hash_of(std::size_t i) { return std::vector<uint8_t>(32, static_cast<uint8_t>(i + 1)); }

// The thumbnailer thread with a channel to it; ask() waits for each answer.
class Thumbnailer {
 public:
  // The thumbnailer thread owns the job receiver and the line sender; this object keeps the job
  // sender and the line receiver.
  Thumbnailer(const fs::path& index, const fs::path& cache) {
    auto [jobs_tx, jobs_rx] = make_channel<agent::ThumbnailJob>();
    auto [out_tx, out_rx] = make_channel<proto::OutgoingLine>();
    jobs_ = std::move(jobs_tx);
    out_ = std::move(out_rx);
    thread_ = std::thread(agent::run_thumbnailer, std::move(jobs_rx), std::move(out_tx), index, cache);
  }
  // The job sender is released before the join, so the thread sees its job channel closed before
  // it is waited on.
  ~Thumbnailer() {
    jobs_ = {};
    thread_.join();
  }
  // Sends one job with ids 1, 2, 3, and so on, and blocks for one line; a closed channel or a line
  // without "result" ends the run.
  void ask(int64_t photo, uint32_t width) {
    if (!jobs_.send(agent::ThumbnailJob{++request_, proto::Route{1}, photo, width})) die("the thumbnailer stopped");
    auto line = out_.recv();
    if (!line || line->text.find("\"result\"") == std::string::npos) die(line ? line->text : "no answer");
  }

 private:
  Sender<agent::ThumbnailJob> jobs_;
  Receiver<proto::OutgoingLine> out_;
  std::thread thread_;
  int64_t request_ = 0;
};

void thumbnails(const fs::path& dir, std::size_t count) {
  vault::Key32 key{};
  key.fill(0x42);
  vault::set_thumbnail_key(key);
  const fs::path index = dir / "index.db", cache = dir / "cache";
  auto conn = must(db::open_index(index));
  // Folder 1 must exist because every photo row below names folder_id 1.
  must(conn.exec("INSERT INTO folder (id, path, added_at) VALUES (1, '/photos', 0)"));
  std::vector<fs::path> photos;
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path photo = dir / ("photo" + std::to_string(i) + ".jpg");
    // Each seed gives a different 4000 × 3000 (12 MP) image, matching the width and height stored
    // in its row.
    must(testing::run_tool({"/usr/bin/convert", "-size", "4000x3000", "-seed", std::to_string(i + 1), "plasma:",
                            "-quality", "90", photo.string()}));
    auto st = must(conn.prepare(
        "INSERT INTO photo (id, folder_id, path, name, ext, size_bytes, mtime_ns, first_seen_at, hash, width, "
        "height, orientation) VALUES (?1, 1, ?2, ?2, 'jpg', 1, 0, 0, ?3, 4000, 3000, 1)"));
    // Row id i + 1 is what ask() passes later to reach photo i.
    st.bind(1, static_cast<int64_t>(i + 1)).bind(2, photo.string()).bind_blob(3, hash_of(i));
    must(st.run());
    photos.push_back(photo);
  }

  Thumbnailer thumbnailer(index, cache);
  for (uint32_t width : {1440u, 2048u}) {
    // Keeps the 4:3 shape: 1440 gives 1080 and 2048 gives 1536.
    const uint32_t height = 3000 * width / 4000;
    auto start = Clock::now();
    for (const auto& photo : photos) {
      auto image = must(scan::decode_photo(photo, 1)).image;
      auto small = must(scan::resize_rgb(image, width, height, scan::ResizeFilter::Lanczos3));
      if (small.width != width) die("the floor resized wrongly");
    }
    // Seconds per photo for decode plus resize, the floor for a miss.
    const double bare = seconds_since(start) / count;
    start = Clock::now();
    // No file exists yet for this width when this pass runs, so each ask here is a miss that
    // writes one; the later rounds then hit it.
    for (std::size_t i = 0; i < count; ++i) thumbnailer.ask(static_cast<int64_t>(i + 1), width);
    const double miss = seconds_since(start) / count;

    // Hits and bare reads are fast, so they are repeated over 50 rounds to give a measurable
    // total.
    constexpr int kRounds = 50;
    start = Clock::now();
    for (int r = 0; r < kRounds; ++r)
      for (std::size_t i = 0; i < count; ++i)
        must(vault::read_whole_file(scan::thumbnail_path(cache, hash_of(i), width).string()));
    // Divides by count × 50; with the default 6 photos, that is 300 reads.
    const double read = seconds_since(start) / (count * kRounds);
    start = Clock::now();
    for (int r = 0; r < kRounds; ++r)
      for (std::size_t i = 0; i < count; ++i) thumbnailer.ask(static_cast<int64_t>(i + 1), width);
    const double hit = seconds_since(start) / (count * kRounds);

    // A miss ratio above 1 means the thumbnailer spends more than the bare decode and resize.
    std::printf("%u px miss: %.1f ms a photo; full decode + Lanczos3 resize %.1f ms; ratio %.2f (goal <= 1)\n", width,
                miss * 1e3, bare * 1e3, miss / bare);
    std::printf("%u px hit:  %.3f ms; bare read of the file %.3f ms; ratio %.2f\n", width, hit * 1e3, read * 1e3,
                hit / read);
  }
}

// Runs `work(thread)` on four threads at once.
void on_four(const std::function<void(int)>& work) {
  // Each thread gets its index 0 to 3, which pool() uses to pick that thread's own pipe.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
}

void pool(const fs::path& dir, int frames_per_thread) {
  const fs::path helper = agent::testing::write_fake_decoder(dir);
  const uint32_t w = 2048, h = 1536;
  // 2048 × 1536 × 3 = 9,437,184 bytes, one RGB frame; every decoded frame must have exactly this
  // size.
  const std::size_t bytes = std::size_t{w} * h * 3;
  agent::DecoderPool decoders(helper);
  // Start the four helpers before timing: their start is paid once.
  on_four([&](int) { must(agent::decode_with_helper(decoders, dir / "ok-2048x1536", 2048)); });
  auto start = Clock::now();
  on_four([&](int) {
    for (int i = 0; i < frames_per_thread; ++i)
      if (must(agent::decode_with_helper(decoders, dir / "ok-2048x1536", 2048)).rgb.size() != bytes)
        die("a short frame");
  });
  // Frames per second over all threads: 4 × 20 = 80 frames divided by the elapsed time.
  const double pooled = 4.0 * frames_per_thread / seconds_since(start);

  // The floor: the same frames, made the same way, through a bare pipe.
  const std::string script = "import sys\nout = sys.stdout.buffer\nn = " + std::to_string(bytes) +
                             "\nfor line in sys.stdin.buffer:\n    out.write((bytes(range(251)) * (n // 251 + "
                             "1))[:n])\n    out.flush()\n";
  // One child per thread, so no two threads share a pipe.
  std::vector<Process> pipes;
  for (int t = 0; t < 4; ++t) {
    SpawnOptions o;
    o.argv = {"/usr/bin/python3", "-c", script};
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Pipe;
    pipes.push_back(must(Process::spawn(o)));
  }
  on_four([&](int t) {  // started, as the helpers were
    must(pipes[t].write("\n"));
    // One frame-sized buffer per thread is enough for read_exact_into to fill.
    std::vector<uint8_t> frame(bytes);
    must(pipes[t].read_exact_into(frame, Clock::now() + std::chrono::minutes(5)));
  });
  start = Clock::now();
  on_four([&](int t) {
    std::vector<uint8_t> frame(bytes);
    for (int i = 0; i < frames_per_thread; ++i) {
      must(pipes[t].write("\n"));
      must(pipes[t].read_exact_into(frame, Clock::now() + std::chrono::minutes(5)));
    }
  });
  // Measured like the pooled figure, so bare / pooled rises above 1 as the pool falls behind the
  // bare pipes.
  const double bare = 4.0 * frames_per_thread / seconds_since(start);
  std::printf("pool, 4 threads, 2048x1536 frames: %.1f frames/s; bare pipes %.1f frames/s; ratio %.2f\n", pooled,
              bare, bare / pooled);
}

}  // namespace

int main(int argc, char** argv) {
  bench::log_warnings_only();
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 6;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  testing::TempDir dir;
  thumbnails(dir.path(), count == 0 ? 1 : count);
  // Twenty frames for each of the four threads, the 80 frames counted in the rates.
  pool(dir.path(), 20);
  return 0;
}
