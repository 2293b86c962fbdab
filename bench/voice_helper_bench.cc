// The voice helpers' plumbing in the agent. Throughput: 200,000 "level"
// lines written by a child (cat of a prepared file) read through
// HelperEventReader and published onto a channel that a thread drains,
// against plain read() and line splitting of the same child's output (the
// floor). Start-up: the median time from starting a helper to its first event
// over 20 starts, against a bare Process::spawn and read_line of the same
// program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/voice/voice_helpers.h"
#include "bench/best_time.h"
#include "bench/quiet_log.h"
#include "core/channel.h"
#include "core/testing/temp_dir.h"

using namespace morvel;
using namespace morvel::agent;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 200'000;
constexpr int kStarts = 20;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "voice_helper_bench: %s\n", what.c_str());
  std::exit(1);
}

HelperLaunch cat_of(const std::filesystem::path& file) {
  HelperLaunch launch;
  launch.path = "/bin/cat";
  launch.args = {file.string()};
  launch.target = "wake";
  return launch;
}

// The floor: the same child's output cut into lines with read() and memchr.
int bare_lines(const std::filesystem::path& file) {
  SpawnOptions o;
  o.argv = {"/bin/cat", file.string()};
  o.stdout_mode = Stdio::Pipe;
  auto child = Process::spawn(o);
  if (!child) die(child.error().text());
  OwnedFd out = child->take_stdout();
  int lines = 0;
  char buf[8192];
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;)
    for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + n - p))); ++p) ++lines;
  child->wait();
  return lines;
}

// The reader and a publisher, onto a channel a thread drains.
int helper_lines(const std::filesystem::path& file) {
  auto [tx, rx] = make_channel<proto::OutgoingLine>();
  std::thread drain([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  auto started = start_helper(cat_of(file));
  if (!started) die(started.error().error.text());
  auto done = std::make_shared<std::promise<int>>();
  auto counted = done->get_future();
  std::move(*started).run([done, tx = std::move(tx)](HelperEventReader& events, Process&) mutable {
    int n = 0;
    while (auto e = events.next()) {
      publish_listening(tx, std::move(e->object));
      ++n;
    }
    tx = {};  // the drain thread ends once the channel is empty
    done->set_value(n);
  });
  const int n = counted.get();
  drain.join();
  return n;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  bench::log_warnings_only();
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  morvel::testing::TempDir dir;
  const auto levels = dir.path() / "levels";
  {
    std::ofstream f(levels);
    for (int i = 0; i < kLines; ++i) f << R"({"event":"level","rms":0.)" << (i % 1000) << "}\n";
  }
  const auto one = dir.path() / "one";
  std::ofstream(one) << R"({"event":"listening"})" << "\n";

  int seen = 0;
  const double floor = bench::best_seconds(kRounds, [&] { seen = bare_lines(levels); });
  if (seen != kLines) die("the floor read " + std::to_string(seen) + " lines");
  const double ours = bench::best_seconds(kRounds, [&] { seen = helper_lines(levels); });
  if (seen != kLines) die("the reader yielded " + std::to_string(seen) + " events");
  std::printf("level lines: %.0f lines/s through reader and publisher, floor %.0f lines/s (read and split), "
              "ratio %.2f\n",
              kLines / ours, kLines / floor, ours / floor);

  std::vector<double> bare_starts, helper_starts;
  for (int i = 0; i < kStarts; ++i) {
    auto t = BenchClock::now();
    SpawnOptions o;
    o.argv = {"/bin/cat", one.string()};
    o.stdout_mode = Stdio::Pipe;
    auto child = Process::spawn(o);
    if (!child) die(child.error().text());
    auto line = child->read_line();
    if (!line || !*line) die("the bare start gave no line");
    bare_starts.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t).count());
    child->wait();

    t = BenchClock::now();
    auto started = start_helper(cat_of(one));
    if (!started) die(started.error().error.text());
    auto first = std::make_shared<std::promise<BenchClock::time_point>>();
    auto at = first->get_future();
    std::move(*started).run([first](HelperEventReader& events, Process&) {
      auto e = events.next();
      if (!e) die("the helper gave no event");
      first->set_value(BenchClock::now());
      while (events.next()) {
      }
    });
    helper_starts.push_back(std::chrono::duration<double, std::milli>(at.get() - t).count());
  }
  const double bare_ms = median(bare_starts), helper_ms = median(helper_starts);
  std::printf("start to first event: median %.2f ms over %d starts, floor %.2f ms (spawn and read_line), "
              "ratio %.2f\n",
              helper_ms, kStarts, bare_ms, helper_ms / bare_ms);
  return 0;
}
